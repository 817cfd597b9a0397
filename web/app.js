// The page: a collection's products in a table, an editor that adds or updates one, and a look-up
// by id. Every answer of the service is shown in the message line; failures with the service's
// own text. Service address and collection are kept across reloads.
import { Catalogue, Unreachable, productBody } from './api.js';

const $ = (selector) => document.querySelector(selector);
const source = $('#source');
const editor = $('#editor');
// Controls are looked up by name through `elements`: a control named "id" or "name" would
// otherwise be confused with the form's own properties of those names.
const control = (form, name) => form.elements.namedItem(name);
const FIELDS = ['name', 'brand', 'price', 'description', 'stock'];
const NUMBERS = new Set(['price', 'stock']);

function catalogue() {
  return new Catalogue(control(source, 'service').value.trim(), control(source, 'collection').value);
}

function say(code, text, failed, pending = false) {
  const line = $('#message');
  line.hidden = false;
  line.classList.toggle('error', failed);
  line.classList.toggle('pending', pending);
  line.querySelector('.code').textContent = code;
  line.querySelector('.text').textContent = text;
}

// Runs one call and reports it. Resolves to the answer when it succeeded, else to null. A call
// can take the service's whole 5-second database deadline, so it shows as pending meanwhile.
async function attempt(call, success) {
  say('', 'Waiting for the service…', false, true);
  try {
    const answer = await call();
    if (!answer.ok) {
      say(answer.status, answer.message, true);
      return null;
    }
    say(answer.status, success(answer), false);
    return answer;
  } catch (error) {
    if (error instanceof Unreachable) {
      say('—', `${error.message}: is the service running, and is the address right?`, true);
    } else {
      say('—', `Unreadable answer: ${error.message}`, true);
    }
    return null;
  }
}

// Numbers arrive as {value, text}; the text is what the service wrote.
function shown(product, field) {
  return NUMBERS.has(field) ? product[field].text : product[field];
}

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function button(label, className, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.className = className;
  b.addEventListener('click', onClick);
  return b;
}

function showList(products) {
  const rows = products.map((product) => {
    const tr = document.createElement('tr');
    tr.dataset.id = product.id;
    tr.append(cell(product.id, 'id'));
    for (const field of FIELDS) tr.append(cell(shown(product, field), NUMBERS.has(field) ? 'number' : ''));
    const actions = cell('', 'actions');
    actions.append(button('Edit', 'secondary', () => startEditing(product)),
                   button('Delete', 'danger', () => remove(product.id)));
    tr.append(actions);
    return tr;
  });
  $('#products tbody').replaceChildren(...rows);
  $('#empty').hidden = products.length > 0;
}

async function load() {
  localStorage.setItem('service', control(source, 'service').value);
  localStorage.setItem('collection', control(source, 'collection').value);
  const answer = await attempt(() => catalogue().list(),
                               (a) => `${a.value.length} product${a.value.length === 1 ? '' : 's'}`);
  if (answer) showList(answer.value);
}

function startEditing(product) {
  control(editor, 'id').value = product.id;
  for (const field of FIELDS) control(editor, field).value = shown(product, field);
  $('#editor-title').textContent = `Edit ${product.id}`;
  $('#save').textContent = 'Save';
  $('#cancel').hidden = false;
  control(editor, 'name').focus();
}

function stopEditing() {
  editor.reset();
  control(editor, 'id').value = '';
  $('#editor-title').textContent = 'Add a product';
  $('#save').textContent = 'Add';
  $('#cancel').hidden = true;
}

async function save(event) {
  event.preventDefault();
  const id = control(editor, 'id').value;
  const texts = Object.fromEntries(FIELDS.map((field) => [field, control(editor, field).value]));
  const { body, error } = productBody({ id, ...texts });
  if (error) return say('—', error, true);
  const answer = id
    ? await attempt(() => catalogue().update(id, body), () => `Saved ${id}`)
    : await attempt(() => catalogue().create(body), (a) => `Added ${a.value.id}`);
  if (!answer) return;
  stopEditing();
  await refreshQuietly();
}

async function remove(id) {
  if (await attempt(() => catalogue().delete(id), () => `Deleted ${id}`)) await refreshQuietly();
}

// Reloads the table after a change without replacing the change's own message.
async function refreshQuietly() {
  const line = $('#message');
  const kept = [line.querySelector('.code').textContent, line.querySelector('.text').textContent];
  await load();
  if (!line.classList.contains('error')) say(...kept, false);
}

async function open(event) {
  event.preventDefault();
  const detail = $('#detail');
  detail.hidden = true;
  const id = $('#open-id').value.trim();
  const answer = await attempt(() => catalogue().get(id), (a) => `Opened ${a.value.id}`);
  if (!answer) return;
  const product = answer.value;
  const entries = ['id', ...FIELDS].flatMap((field) => {
    const dt = document.createElement('dt');
    const dd = document.createElement('dd');
    dt.textContent = field;
    dd.textContent = field === 'id' ? product.id : shown(product, field);
    return [dt, dd];
  });
  detail.replaceChildren(...entries);
  detail.hidden = false;
}

control(source, 'service').value = localStorage.getItem('service') || control(source, 'service').value;
control(source, 'collection').value = localStorage.getItem('collection') || '';
source.addEventListener('submit', (event) => { event.preventDefault(); load(); });
editor.addEventListener('submit', save);
$('#cancel').addEventListener('click', stopEditing);
$('#open').addEventListener('submit', open);
if (control(source, 'collection').value) load();
