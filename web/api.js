// The catalogue service's five endpoints, called straight from the browser across origins.
// Each call resolves to an Answer: the status and, on failure, the message text exactly as the
// service wrote it (its one trailing line feed is framing and is dropped for display).

export class Answer {
  constructor(status, ok, value, message) {
    this.status = status;
    this.ok = ok;
    this.value = value;
    this.message = message;
  }
}

// Thrown when no answer arrived at all (service down, wrong or malformed address, refused
// pre-flight).
export class Unreachable extends Error {}

// Numbers keep the text the service wrote next to their value: a stock beyond 2^53 or a price
// with many digits would otherwise be shown rounded, and written back rounded on an edit.
function readJSON(text) {
  return JSON.parse(text, (key, value, context) => {
    if (typeof value === 'number') return { value, text: context?.source ?? String(value) };
    return value;
  });
}

export class Catalogue {
  constructor(base, collection) {
    this.base = base;
    this.collection = collection;
  }

  url(path, id) {
    const url = new URL(path, this.base);
    if (id !== undefined) url.searchParams.set('id', id);
    url.searchParams.set('collection', this.collection);
    return url;
  }

  async call(method, path, { id, body } = {}) {
    const init = { method, cache: 'no-store' };
    if (body !== undefined) {
      init.body = body;
      init.headers = { 'Content-Type': 'application/json' };
    }
    let url;
    try {
      url = this.url(path, id);
    } catch (cause) {
      throw new Unreachable(`Not a service address: ${this.base}`, { cause });
    }
    let response;
    try {
      response = await fetch(url, init);
    } catch (cause) {
      throw new Unreachable(`No answer from ${this.base}`, { cause });
    }
    const text = await response.text();
    if (!response.ok) return new Answer(response.status, false, null, text.replace(/\n$/, ''));
    if (response.status === 204) return new Answer(response.status, true, null, '');
    return new Answer(response.status, true, readJSON(text), '');
  }

  // An empty collection is answered with null: it reads as no products.
  async list() {
    const answer = await this.call('GET', '/products');
    if (answer.ok) answer.value ??= [];
    return answer;
  }

  get(id) {
    return this.call('GET', '/get', { id });
  }

  create(body) {
    return this.call('POST', '/create', { body });
  }

  update(id, body) {
    return this.call('PUT', '/update', { id, body });
  }

  delete(id) {
    return this.call('DELETE', '/delete', { id });
  }
}

const JSON_NUMBER = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/;
const JSON_INTEGER = /^-?(0|[1-9]\d*)$/;
const STOCK_MIN = -(2n ** 63n);
const STOCK_MAX = 2n ** 63n - 1n;

// The request body of a create or an update, from the editor's texts. Price and stock go out as
// typed (checked to be a JSON number and integer) so that no digit is lost on the way; an empty
// number field is 0. The service refuses a price beyond the double range and a stock beyond the
// signed 64-bit range with a bare "Invalid input", so those are refused here first, naming the
// field. Returns { error, field } instead of { body } when a number field is refused.
export function productBody({ id, name, brand, price, description, stock }) {
  price = price.trim() || '0';
  stock = stock.trim() || '0';
  if (!JSON_NUMBER.test(price)) return { field: 'price', error: 'Price must be a number, e.g. 12.5' };
  // Both sides round to the nearest double: what overflows here overflows there.
  if (!Number.isFinite(Number(price))) {
    return { field: 'price', error: 'Price is out of range: at most about 1.8e308 either way' };
  }
  if (!JSON_INTEGER.test(stock)) return { field: 'stock', error: 'Stock must be a whole number, e.g. 3' };
  if (BigInt(stock) < STOCK_MIN || BigInt(stock) > STOCK_MAX) {
    return { field: 'stock', error: `Stock is out of range: from ${STOCK_MIN} to ${STOCK_MAX}` };
  }
  const members = [];
  if (id) members.push(`"id":${JSON.stringify(id)}`);
  members.push(`"name":${JSON.stringify(name)}`, `"brand":${JSON.stringify(brand)}`,
               `"price":${price}`, `"description":${JSON.stringify(description)}`,
               `"stock":${stock}`);
  return { body: `{${members.join(',')}}` };
}
