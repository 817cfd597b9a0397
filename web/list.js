// The loaded list of a collection as the table shows it: searched, sorted and paged in the page
// (the service answers a collection whole). Only the current page's rows are in the document, so
// a list of ten thousand products renders and filters without holding up the page. A delete
// asks for confirmation in its own row.

export const FIELDS = ['name', 'brand', 'price', 'description', 'stock'];
export const NUMBERS = new Set(['price', 'stock']);
const COLUMNS = ['id', ...FIELDS];
const LABELS = { id: 'Id', name: 'Name', brand: 'Brand', price: 'Price', description: 'Description', stock: 'Stock' };
// A number shown in more characters than this (a price of every digit) may break over lines,
// rather than push the table past the edge of the screen; shorter ones never do.
const LONG_NUMBER = 10;
const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

// Numbers arrive as {value, text}; the text is what the service wrote.
export function shown(product, field) {
  return NUMBERS.has(field) ? product[field].text : product[field];
}

// Orders by one column. Stock is compared exactly (beyond 2^53 its doubles would tie).
const COMPARE = {
  price: (a, b) => a.product.price.value - b.product.price.value,
  stock: (a, b) => (a.stock < b.stock ? -1 : a.stock > b.stock ? 1 : 0),
};
for (const column of ['id', 'name', 'brand', 'description']) {
  COMPARE[column] = (a, b) => collator.compare(a.product[column], b.product[column]);
}

function element(tag, { text, className, label } = {}) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  if (label) node.dataset.label = label;
  return node;
}

function button(text, className, onClick) {
  const node = element('button', { text, className });
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

export class ListView {
  // `actions.edit(product)` starts editing; `actions.remove(product, controls)` deletes after
  // the confirmation and resolves when the call is over (controls are disabled meanwhile).
  constructor(root, actions) {
    this.root = root;
    this.actions = actions;
    this.entries = [];
    this.sort = null;  // { column, descending }
    this.page = 0;
    this.query = '';
    const $ = (selector) => root.querySelector(selector);
    this.body = $('#products tbody');
    this.pageSize = $('#page-size');
    this.search = $('#search');
    for (const th of root.querySelectorAll('#products th[data-column]')) {
      th.querySelector('button').addEventListener('click', () => this.sortBy(th.dataset.column));
    }
    this.search.addEventListener('input', () => this.filter(this.search.value));
    this.pageSize.addEventListener('change', () => { this.page = 0; this.render(); });
    $('#previous').addEventListener('click', () => { this.page -= 1; this.render(); });
    $('#next').addEventListener('click', () => { this.page += 1; this.render(); });
  }

  // A freshly loaded list; the search, the order and, where it still exists, the page are kept.
  show(products) {
    this.entries = products.map((product) => ({
      product,
      stock: BigInt(product.stock.text),
      haystack: COLUMNS.map((column) => shown(product, column)).join('\n').toLowerCase(),
    }));
    this.ordered = null;
    this.stale(null);
    this.render();
  }

  filter(query) {
    this.query = query.trim().toLowerCase();
    this.page = 0;
    this.render();
  }

  sortBy(column) {
    const descending = this.sort?.column === column && !this.sort.descending;
    this.sort = { column, descending };
    this.ordered = null;
    for (const th of this.root.querySelectorAll('#products th[data-column]')) {
      if (th.dataset.column === column) th.setAttribute('aria-sort', descending ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
    }
    this.render();
  }

  // Marks the table as out of date (why: a text), or as current (null).
  stale(why) {
    const note = this.root.querySelector('#stale');
    note.hidden = why === null;
    note.textContent = why ?? '';
    this.root.classList.toggle('stale', why !== null);
  }

  // The entries in the chosen order, sorted once per list and order.
  sorted() {
    if (!this.ordered) {
      this.ordered = this.entries.slice();
      if (this.sort) {
        const compare = COMPARE[this.sort.column];
        const sign = this.sort.descending ? -1 : 1;
        this.ordered.sort((a, b) => sign * compare(a, b));
      }
    }
    return this.ordered;
  }

  render() {
    const all = this.sorted();
    const matching = this.query ? all.filter((entry) => entry.haystack.includes(this.query)) : all;
    const size = Number(this.pageSize.value);
    const pages = Math.max(1, Math.ceil(matching.length / size));
    this.page = Math.min(Math.max(this.page, 0), pages - 1);
    const first = this.page * size;
    const shownEntries = matching.slice(first, first + size);
    this.body.replaceChildren(...shownEntries.map(({ product }) => this.row(product)));

    const $ = (selector) => this.root.querySelector(selector);
    $('#empty').hidden = all.length > 0;
    $('#no-match').hidden = all.length === 0 || matching.length > 0;
    $('#previous').disabled = this.page === 0;
    $('#next').disabled = this.page >= pages - 1;
    const count = (n) => n.toLocaleString('en');
    const range = matching.length ? `${count(first + 1)}–${count(first + shownEntries.length)} of ${count(matching.length)}` : '0';
    $('#range').textContent = this.query ? `${range} matching (${count(all.length)} loaded)` : range;
    $('#pager').hidden = all.length === 0;
  }

  row(product) {
    const tr = element('tr');
    tr.dataset.id = product.id;
    for (const column of COLUMNS) {
      const text = shown(product, column);
      const className = !NUMBERS.has(column) ? column : text.length > LONG_NUMBER ? 'number long' : 'number';
      tr.append(element('td', { text, className, label: LABELS[column] }));
    }
    const cell = element('td', { className: 'row-actions' });
    const choose = () => {
      cell.replaceChildren(button('Edit', 'secondary', () => this.actions.edit(product)),
                           button('Delete', 'danger', confirm));
    };
    const confirm = () => {
      const yes = button('Yes, delete', 'danger', async () => {
        await this.actions.remove(product, [yes, keep]);
        if (cell.isConnected) choose();
      });
      const keep = button('Keep', 'secondary', choose);
      cell.replaceChildren(element('span', { text: 'Delete?', className: 'question' }), yes, keep);
      keep.focus();
    };
    choose();
    tr.append(cell);
    return tr;
  }
}
