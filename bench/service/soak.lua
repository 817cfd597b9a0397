-- Mixed requests for the soak: creates, gets of a product made at start-up, lists of a small
-- collection and pre-flights. Every answer is expected to be 2xx; wrk counts the others.
local id = os.getenv("SOAK_ID")
local host = {["Host"] = "127.0.0.1:8080"}
local requests = {
  wrk.format("POST", "/create?collection=soak_new", {["Host"] = host.Host, ["Content-Type"] = "application/json"},
             '{"name":"Lamp","brand":"Lumo","price":12.5,"description":"desk","stock":3}'),
  wrk.format("GET", "/get?collection=soak&id=" .. id, host),
  wrk.format("GET", "/products?collection=soak", host),
  wrk.format("OPTIONS", "/create?collection=soak", host),
}
local n = 0
request = function()
  n = n + 1
  return requests[n % #requests + 1]
end
