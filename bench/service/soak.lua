-- Mixed requests for the soak, in a fixed cycle of twenty: gets of a product made at start-up,
-- lists of a small collection, updates of that product, pre-flights, and creates each
-- followed later by the delete of what it made, so that no collection grows while the soak
-- runs. Every answer is expected to be 2xx; done() prints the count of every status.
local id = os.getenv("SOAK_ID")
local host = "127.0.0.1:8080"
local json = {["Host"] = host, ["Content-Type"] = "application/json"}
local plain = {["Host"] = host}
local product = '{"name":"Lamp","brand":"Lumo","price":12.5,"description":"desk","stock":3}'

local get = wrk.format("GET", "/get?collection=soak&id=" .. id, plain)
local list = wrk.format("GET", "/products?collection=soak_list", plain)
local update = wrk.format("PUT", "/update?collection=soak&id=" .. id, json, product)
local preflight = wrk.format("OPTIONS", "/create?collection=soak_churn",
                             {["Host"] = host, ["Origin"] = "http://example.test",
                              ["Access-Control-Request-Method"] = "POST"})
local create = wrk.format("POST", "/create?collection=soak_churn", json, product)
local cycle = {get, list, get, update, get, preflight, get, list, get, "create",
               get, list, get, update, get, preflight, get, list, get, "delete"}

local threads = {}
function setup(thread) table.insert(threads, thread) end

-- Per thread: the count of each status, and the products this thread made and has not yet
-- asked to delete (oldest first).
statuses = {}
local made, first, last = {}, 1, 0
local n = 0

function request()
  n = n + 1
  local next = cycle[(n - 1) % #cycle + 1]
  if next == "create" then return create end
  if next == "delete" then
    if first > last then return get end  -- no create has answered yet
    local made_id = made[first]
    made[first], first = nil, first + 1
    return wrk.format("DELETE", "/delete?collection=soak_churn&id=" .. made_id, plain)
  end
  return next
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if status == 201 then
    local made_id = body:match('"id":"(%x+)"')
    if made_id then last = last + 1; made[last] = made_id end
  end
end

function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses")) do total[status] = (total[status] or 0) + count end
  end
  local keys = {}
  for status in pairs(total) do table.insert(keys, status) end
  table.sort(keys)
  io.write("answers by status:")
  for _, status in ipairs(keys) do io.write(string.format(" %d: %d", status, total[status])) end
  io.write("\n")
  local e = summary.errors
  io.write(string.format("socket errors: connect %d, read %d, write %d, timeout %d\n",
                         e.connect, e.read, e.write, e.timeout))
  io.write(string.format("latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000, latency.max / 1000))
end
