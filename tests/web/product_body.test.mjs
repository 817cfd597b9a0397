// The request body the page builds from the editor's texts: numbers go out exactly as typed,
// texts are escaped, nothing typed into a number field can add members to the object, and numbers
// the service would refuse as out of range are refused here, naming the field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { productBody } from '../../web/api.js';

const texts = { id: '', name: 'Lamp', brand: 'Lumo', price: '19.5', description: '', stock: '3' };

test('numbers are sent as typed, empty ones as 0', () => {
  const cases = [
    [{ price: '0.30000000000000004', stock: '9007199254740993' }, 0.30000000000000004, '9007199254740993'],
    [{ price: '-1.5e-7', stock: '-2' }, -1.5e-7, '-2'],
    [{ price: ' 12 ', stock: ' 4 ' }, 12, '4'],
    [{ price: '', stock: '' }, 0, '0'],
    // The edges of what the service stores: the largest double, an underflow (stored as 0),
    // and both ends of the signed 64-bit range.
    [{ price: '1.7976931348623157e308', stock: '9223372036854775807' }, 1.7976931348623157e308, '9223372036854775807'],
    [{ price: '-1e-400', stock: '-9223372036854775808' }, -0, '-9223372036854775808'],
  ];
  for (const [typed, price, stock] of cases) {
    const { body, error } = productBody({ ...texts, ...typed });
    assert.equal(error, undefined, JSON.stringify(typed));
    const parsed = JSON.parse(body);
    assert.equal(parsed.price, price);
    assert.match(body, new RegExp(`"stock":${stock}}$`), 'stock digits kept exactly');
  }
});

test('number fields that are not JSON numbers are refused before sending', () => {
  const cases = [
    [{ price: '12,5' }, /^Price/],
    [{ price: '1,"id":"65f0a1b2c3d4e5f60718293a"' }, /^Price/],
    [{ price: 'NaN' }, /^Price/],
    [{ price: '+1' }, /^Price/],
    [{ price: '01' }, /^Price/],
    [{ stock: '1.5' }, /^Stock/],
    [{ stock: '1e3' }, /^Stock/],
    [{ stock: '3}' }, /^Stock/],
    [{ price: '1e400' }, /^Price is out of range/],
    [{ price: '1.8e308' }, /^Price is out of range/],
    [{ price: '-1e309' }, /^Price is out of range/],
    [{ stock: '9223372036854775808' }, /^Stock is out of range/],
    [{ stock: '-9223372036854775809' }, /^Stock is out of range/],
  ];
  for (const [typed, message] of cases) {
    const { body, error, field } = productBody({ ...texts, ...typed });
    assert.equal(body, undefined, JSON.stringify(typed));
    assert.match(error, message);
    assert.equal(field, Object.keys(typed)[0], 'the refused field is named');
  }
});

test('texts are escaped and the id is sent only when editing', () => {
  const name = 'A "quoted" name\\ with\nlines & <tags>';
  const added = JSON.parse(productBody({ ...texts, name }).body);
  assert.equal(added.name, name);
  assert.equal('id' in added, false);
  const edited = JSON.parse(productBody({ ...texts, id: '65f0a1b2c3d4e5f60718293a' }).body);
  assert.equal(edited.id, '65f0a1b2c3d4e5f60718293a');
  assert.deepEqual(Object.keys(edited), ['id', 'name', 'brand', 'price', 'description', 'stock']);
});
