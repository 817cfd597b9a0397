// The page: a collection's products in a table (searched, sorted and paged by list.js), an
// editor that adds or updates one, and a look-up by id. Every answer of the service is shown in
// the message line; failures with the service's own status and text. The page shows nothing it
// does not know to be true: details vanish when a look-up fails, a save is checked against the
// stored product, and a list that failed to reload is marked as out of date. Service address
// and collection are kept across reloads.
import { Catalogue, Unreachable, productBody } from './api.js';
import { FIELDS, ListView, shown } from './list.js';

const $ = (selector) => document.querySelector(selector);
const source = $('#source');
const editor = $('#editor');
const detail = $('#detail');
// Controls are looked up by name through `elements`: a control named "id" or "name" would
// otherwise be confused with the form's own properties of those names.
const control = (form, name) => form.elements.namedItem(name);

const list = new ListView($('#catalogue'), { edit: startEditing, remove });
let loaded = null;  // { collection, at } of the list on screen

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

function sayUnreachable(error) {
  if (error instanceof Unreachable) {
    say('—', `${error.message}: is the service running, and is the address right?`, true);
  } else {
    say('—', `Unreadable answer: ${error.message}`, true);
  }
}

// Runs one call and reports it, with `controls` disabled until it is over (a second click
// cannot send it twice). Resolves to the answer when it succeeded, else to null. A call can
// take the service's whole 5-second database deadline, so it shows as pending meanwhile; a
// success text of null leaves it pending for a step that follows.
async function attempt(controls, call, success) {
  for (const c of controls) c.disabled = true;
  say('', 'Waiting for the service…', false, true);
  try {
    const answer = await call();
    if (!answer.ok) {
      say(answer.status, answer.message, true);
      return null;
    }
    const text = success(answer);
    if (text === null) say('', 'Waiting for the service…', false, true);
    else say(answer.status, text, false);
    return answer;
  } catch (error) {
    sayUnreachable(error);
    return null;
  } finally {
    for (const c of controls) c.disabled = false;
  }
}

async function load() {
  const collection = control(source, 'collection').value;
  localStorage.setItem('service', control(source, 'service').value);
  localStorage.setItem('collection', collection);
  const started = performance.now();
  const answer = await attempt([...source.querySelectorAll('button')], () => catalogue().list(),
                               (a) => `${a.value.length} product${a.value.length === 1 ? '' : 's'}`);
  if (answer) {
    const answered = performance.now();
    list.show(answer.value);
    loaded = { collection, at: new Date() };
    // Read by the browser tests, which print them: from the request to the rows in the
    // document, and the part of it spent on the rows alone.
    performance.measure('catalogue:load', { start: started, end: performance.now() });
    performance.measure('catalogue:render', { start: answered, end: performance.now() });
  } else if (loaded) {
    const at = loaded.at.toLocaleTimeString('en-GB');
    list.stale(`Out of date: this is "${loaded.collection}" as loaded at ${at}; the last reload failed.`);
  }
}

function startEditing(product) {
  control(editor, 'id').value = product.id;
  for (const field of FIELDS) control(editor, field).value = shown(product, field);
  $('#editor-title').textContent = `Edit ${product.id}`;
  $('#save').textContent = 'Save';
  $('#cancel').hidden = false;
  control(editor, 'name').focus();
}

// Back to adding; `keepTexts` leaves the fields as they are (to add them again).
function stopEditing(keepTexts = false) {
  if (!keepTexts) editor.reset();
  control(editor, 'id').value = '';
  $('#editor-title').textContent = 'Add a product';
  $('#save').textContent = 'Add';
  $('#cancel').hidden = true;
}

function clearDetail(id) {
  if (id === undefined || detail.dataset.id === id) {
    detail.hidden = true;
    detail.replaceChildren();
    delete detail.dataset.id;
  }
}

// An update that matches nothing is answered 200 too, so a save is followed by a read of the
// product: only then does the page know whether it was saved.
async function checkSaved(id) {
  try {
    const stored = await catalogue().get(id);
    if (stored.ok) return say(200, `Saved ${id}`, false);
    if (stored.status === 404) {
      clearDetail(id);
      stopEditing(true);
      return say(404, `${stored.message}: no product has the id ${id} any more, so nothing was saved ` +
                      '(press Add to add it again)', true);
    }
    say(stored.status, `${stored.message}: the update of ${id} was answered 200, but whether it ` +
                       'was saved could not be checked', true);
  } catch (error) {
    sayUnreachable(error);
  }
}

async function save(event) {
  event.preventDefault();
  const buttons = [...editor.querySelectorAll('button')];
  if (buttons.some((b) => b.disabled)) return;  // a call of this form is pending
  const id = control(editor, 'id').value;
  const texts = Object.fromEntries(FIELDS.map((field) => [field, control(editor, field).value]));
  for (const field of FIELDS) control(editor, field).removeAttribute('aria-invalid');
  const { body, error, field } = productBody({ id, ...texts });
  if (error) {
    control(editor, field).setAttribute('aria-invalid', 'true');
    control(editor, field).focus();
    return say('—', error, true);
  }
  const answer = id
    ? await attempt(buttons, () => catalogue().update(id, body), () => null)
    : await attempt(buttons, () => catalogue().create(body), (a) => `Added ${a.value.id}`);
  if (!answer) return;
  if (id) {
    for (const b of buttons) b.disabled = true;
    await checkSaved(id);
    for (const b of buttons) b.disabled = false;
    if ($('#message').classList.contains('error')) return refreshQuietly();
  }
  stopEditing();
  await refreshQuietly();
}

async function remove(product, controls) {
  const { id } = product;
  if (await attempt(controls, () => catalogue().delete(id), () => `Deleted ${id}`)) {
    clearDetail(id);
    if (control(editor, 'id').value === id) stopEditing();
    await refreshQuietly();
  }
}

// Reloads the table after a change without replacing the change's own message.
async function refreshQuietly() {
  const line = $('#message');
  const kept = [line.querySelector('.code').textContent, line.querySelector('.text').textContent,
                line.classList.contains('error')];
  await load();
  if (!line.classList.contains('error')) say(...kept);
}

async function open(event) {
  event.preventDefault();
  clearDetail();
  const id = $('#open-id').value.trim();
  const answer = await attempt([...event.target.querySelectorAll('button')], () => catalogue().get(id),
                               (a) => `Opened ${a.value.id}`);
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
  detail.dataset.id = product.id;
  detail.hidden = false;
}

control(source, 'service').value = localStorage.getItem('service') || control(source, 'service').value;
control(source, 'collection').value = localStorage.getItem('collection') || '';
source.addEventListener('submit', (event) => { event.preventDefault(); load(); });
editor.addEventListener('submit', save);
// The second click of a double click would add the product again once the first call is over.
$('#save').addEventListener('click', (event) => { if (event.detail > 1) event.preventDefault(); });
$('#cancel').addEventListener('click', () => stopEditing());
$('#open').addEventListener('submit', open);
if (control(source, 'collection').value) load();
