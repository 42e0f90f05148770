// The page kit's tests, run by headless Chromium on a page that the test
// process serves: each case reports to /result?..., the run ends with
// /done?... . ?group=NAME runs one group.
import * as kit from '/kelmor-print.js';

const cases = [];
const test = (group, name, fn) => cases.push({ group, name, fn });

const hex = (bytes) => [...bytes].map((b) => b.toString(16).padStart(2, '0')).join(' ');
const fromHex = (s) => Uint8Array.from(s.trim().split(/\s+/).map((h) => parseInt(h, 16)));
const bytesOf = (s) => [...s].map((c) => c.charCodeAt(0));

function equal(got, want, what = 'value') {
  const g = typeof got === 'object' ? JSON.stringify(got) : String(got);
  const w = typeof want === 'object' ? JSON.stringify(want) : String(want);
  if (g !== w) throw new Error(what + ': got ' + g + ', want ' + w);
}
function sameBytes(got, want) {
  if (hex(got) !== hex(want)) throw new Error('bytes\n got ' + hex(got) + '\nwant ' + hex(want));
}
function ok(cond, what) { if (!cond) throw new Error(what); }
function throwsWith(fn, pattern) {
  try { fn(); } catch (e) { ok(pattern.test(e.message), 'error "' + e.message + '" does not match ' + pattern); return; }
  throw new Error('no error (want ' + pattern + ')');
}

// Where the ink of a drawn line is: {left, right, top, bottom}, or null.
function inkBox(line) {
  let left = Infinity, right = -1, top = Infinity, bottom = -1;
  for (let y = 0; y < line.height; y++)
    for (let x = 0; x < line.width; x++)
      if (line.ink[y * line.width + x]) {
        left = Math.min(left, x); right = Math.max(right, x); top = Math.min(top, y); bottom = Math.max(bottom, y);
      }
  return right < 0 ? null : { left, right, top, bottom };
}

// Splits receipt bytes at GS v 0 commands: [{kind: 'raster', w, h, data} | {kind: 'bytes', data}].
function pieces(bytes) {
  const out = [];
  let i = 0, start = 0;
  while (i < bytes.length) {
    if (bytes[i] === 0x1d && bytes[i + 1] === 0x76 && bytes[i + 2] === 0x30) {
      if (i > start) out.push({ kind: 'bytes', data: bytes.subarray(start, i) });
      const w = bytes[i + 4] | (bytes[i + 5] << 8), h = bytes[i + 6] | (bytes[i + 7] << 8);
      out.push({ kind: 'raster', w, h, data: bytes.subarray(i + 8, i + 8 + w * h) });
      i += 8 + w * h;
      start = i;
    } else i++;
  }
  if (bytes.length > start) out.push({ kind: 'bytes', data: bytes.subarray(start) });
  return out;
}

// ---- code pages: golden bytes of a Latin receipt in each ----
const latin = [
  ['cp437', 0x00, 'Grüße', '47 72 81 e1 65', 'Ñandú 5½', 'a5 61 6e 64 a3 20 35 ab'],
  ['cp858', 0x13, 'Café', '43 61 66 82', '3,50 €', '33 2c 35 30 20 d5'],
  ['cp1252', 0x10, 'Crème', '43 72 e8 6d 65', 'brûlée 4 €', '62 72 fb 6c e9 65 20 34 20 80'],
  ['cp866', 0x11, 'Привет', '8f e0 a8 a2 a5 e2', 'Борщ', '81 ae e0 e9'],
  ['cp1251', 0x2e, 'Здравей', 'c7 e4 f0 e0 e2 e5 e9', 'Ђак', '80 e0 ea'],
  ['cp852', 0x12, 'Łódź', '9d a2 64 ab', 'Kraków', '4b 72 61 6b a2 77'],
];
for (const [page, n, title, titleHex, line, lineHex] of latin) {
  test('codepages', 'a Latin receipt in ' + page, () => {
    const r = new kit.Receipt({ dots: 576, codePage: page });
    r.text(title, { align: 'center', bold: true, size: 2 }).text(line).cut();
    sameBytes(r.bytes(), fromHex(
      '1b 40 1b 74 ' + n.toString(16) +
      ' 1b 61 01 1b 45 01 1d 21 11 ' + titleHex + ' 0a' +
      ' 1b 61 00 1b 45 00 1d 21 00 ' + lineHex + ' 0a' +
      ' 1d 56 42 00'));
  });
}
test('codepages', 'modes are sent only when they change; underline, drawer, feed, line', () => {
  const r = new kit.Receipt({ dots: 384, codePage: 'cp437' });
  r.text('a', { underline: true }).text('b', { underline: true }).line().feed(3).drawer();
  sameBytes(r.bytes(), fromHex('1b 40 1b 74 00 1b 2d 01 61 0a 62 0a 1b 2d 00 ' + '2d '.repeat(32) +
                               '0a 1b 64 03 1b 70 00 19 fa'));
});
test('codepages', 'text decomposed (NFD) is taken as composed', () => {
  const r = new kit.Receipt({ codePage: 'cp1252' });
  r.text('Cafe\u0301');
  sameBytes(r.bytes(), fromHex('1b 40 1b 74 10 43 61 66 e9 0a'));
});
test('codepages', 'a character outside the code page makes its line raster, the others stay text', () => {
  const r = new kit.Receipt({ dots: 576, codePage: 'cp437' });
  r.text('Total 5.00').text('Σύνολο 5,00 €').text('Thanks');
  const p = pieces(r.bytes());
  equal(p.map((x) => x.kind).join(','), 'bytes,raster,bytes');
  ok(hex(p[0].data).endsWith(hex(bytesOf('Total 5.00\n'))), 'first line as text');
  equal(p[1].w, 72, 'raster bytes a row');
  sameBytes(p[2].data, bytesOf('Thanks\n'));
});
test('codepages', 'raster: false refuses a line it cannot send as text', () => {
  const r = new kit.Receipt({ codePage: 'cp866' });
  throwsWith(() => r.text('Grüße €', { raster: false }), /not in cp866/);
  r.text('Привет', { raster: false });
});
test('codepages', 'raster: true draws a line the code page could carry', () => {
  const r = new kit.Receipt({ codePage: 'cp437' });
  r.text('Hello', { raster: true });
  equal(pieces(r.bytes()).map((x) => x.kind).join(','), 'bytes,raster');
});
test('codepages', 'an unknown code page is an error', () => {
  throwsWith(() => new kit.Receipt({ codePage: 'cp9999' }), /unknown code page/);
});
test('codepages', 'CR LF ends a line as LF does; the line stays text', () => {
  const r = new kit.Receipt({ dots: 384, codePage: 'cp437' });
  r.text('Total 3.50\r\nThanks\rBye\u2028!');
  sameBytes(r.bytes(), Uint8Array.from([0x1b, 0x40, 0x1b, 0x74, 0, ...bytesOf('Total 3.50'), 0x0a, ...bytesOf('Thanks'), 0x0a,
                                        ...bytesOf('Bye'), 0x0a, ...bytesOf('!'), 0x0a]));
});
test('codepages', "control bytes in a page's data never become printer commands", () => {
  for (const name of ['Ann\x1b@\x1dV\x00', 'Bob\x10\x04\x01', 'Cy\x00\x1b\x70\x00\x19\xfa', '\x1b']) {
    const r = new kit.Receipt({ dots: 384, codePage: 'cp437' });
    const before = r.bytes().length;
    r.text(name);
    const p = pieces(r.bytes().subarray(before));
    ok(p.length > 0 && p.every((x) => x.kind === 'raster'), JSON.stringify(name) + ': ' + JSON.stringify(p.map((x) => x.kind)));
    equal(kit.realTimeAt(r.bytes()), -1, 'a real-time request');
    throwsWith(() => new kit.Receipt({ codePage: 'cp437' }).text(name, { raster: false }), /not in cp437/);
  }
});
test('codepages', 'line() fills the width with what the code page holds, or says why not', () => {
  const r = new kit.Receipt({ dots: 384, codePage: 'cp437' });
  const before = r.bytes().length;
  r.line('=-').line('═');
  sameBytes(r.bytes().subarray(before), Uint8Array.from([...bytesOf('=-'.repeat(16)), 0x0a, ...Array(32).fill(0xcd), 0x0a]));
  throwsWith(() => new kit.Receipt({ codePage: 'cp1252' }).line('═'), /not in cp1252/);
  throwsWith(() => new kit.Receipt({ codePage: 'cp1252' }).line(''), /not in cp1252/);
});

// ---- raster lines ----
for (const dots of [576, 512, 384]) {
  test('raster', 'a drawn line is ' + dots + ' dots wide and as high as its font', () => {
    const line = kit.drawLine('Hello, world', { dots, fontSize: 24 });
    equal(line.width, dots, 'width');
    ok(line.height >= 24 && line.height <= 40, 'height ' + line.height + ' for a 24 px font');
    const box = inkBox(line);
    ok(box && box.left < 6 && box.right < dots / 2, 'ink at the left: ' + JSON.stringify(box));
    ok(box.top >= 0 && box.bottom < line.height, 'ink inside the line');
  });
}
test('raster', 'size 2 draws twice as high', () => {
  const one = kit.drawLine('Hello', { fontSize: 24 }), two = kit.drawLine('Hello', { fontSize: 24, size: 2 });
  ok(two.height >= 2 * one.height - 2 && two.height <= 2 * one.height + 2, one.height + ' then ' + two.height);
});
for (const [name, text] of [['Arabic', 'مرحبا بكم في مطعمنا'], ['Hebrew', 'תודה רבה ולהתראות']]) {
  test('raster', 'an ' + name + ' line is right-aligned by default', () => {
    const line = kit.drawLine(text, { dots: 576 });
    const box = inkBox(line);
    ok(box, 'no ink');
    ok(box.right >= 576 - 8, 'ink ends at ' + box.right);
    ok(box.left > 576 / 3, 'ink begins at ' + box.left);
  });
}
test('raster', 'align center and right move the ink', () => {
  const c = inkBox(kit.drawLine('Kelmor', { align: 'center' }));
  const mid = (c.left + c.right) / 2;
  ok(Math.abs(mid - 288) < 6, 'centre at ' + mid);
  const r = inkBox(kit.drawLine('Kelmor', { align: 'right' }));
  ok(r.right >= 576 - 6, 'right at ' + r.right);
});
for (const [script, text] of [['Thai', 'ขอบคุณที่ใช้บริการ'], ['Devanagari', 'धन्यवाद'], ['Chinese', '谢谢光临'],
                              ['Vietnamese', 'Cảm ơn quý khách'], ['Greek', 'Ευχαριστούμε']]) {
  test('raster', 'a ' + script + ' line gets ink inside its height', () => {
    const line = kit.drawLine(text, { dots: 576 });
    const box = inkBox(line);
    ok(box && box.right - box.left > 40, 'ink ' + JSON.stringify(box));
    ok(box.top >= 0 && box.bottom < line.height, 'marks inside the line');
  });
}
test('raster', 'a line too long for the paper is drawn smaller, never cut', () => {
  const line = kit.drawLine('W'.repeat(80), { dots: 384 });
  const box = inkBox(line);
  ok(box.right < 384 && box.left < 10, JSON.stringify(box));
});
test('raster', 'a line drawn smaller fits the paper at the size it was drawn', () => {
  for (const text of ['W'.repeat(80), 'W'.repeat(300)]) {
    const line = kit.drawLine(text, { dots: 384 });
    const probe = new OffscreenCanvas(1, 1).getContext('2d');
    probe.font = line.px + 'px sans-serif';
    ok(probe.measureText(text).width <= 384, text.length + ' W at ' + line.px + ' px: ' + probe.measureText(text).width);
  }
});
test('raster', 'a receipt wraps a line too long for the paper, at word ends, cut nowhere', () => {
  const probe = new OffscreenCanvas(1, 1).getContext('2d');
  probe.font = '24px sans-serif';
  const cases = [['Note: ' + 'please ring the bell twice at the back door '.repeat(4), ' '], ['W'.repeat(90), ''],
                 ['ขอบคุณที่ใช้บริการ'.repeat(6), ''], ['谢谢光临'.repeat(20), '']];
  for (const [text, gap] of cases) {
    const pieces = kit.wrapLine(text, { dots: 384 });
    ok(pieces.length > 1, text.length + ' chars: ' + pieces.length + ' piece');
    equal(pieces.join(gap).replace(/\s+/g, ' ').trim(), text.replace(/\s+/g, ' ').trim(), 'the text');
    for (const piece of pieces) ok(probe.measureText(piece).width <= 384, 'too wide: ' + piece);
  }
  equal(kit.wrapLine('Hello', { dots: 384 }), ['Hello']);
  const r = new kit.Receipt({ dots: 384, codePage: 'cp437' });
  const before = r.bytes().length;
  r.text('W'.repeat(90), { raster: true });
  const bands = pieces(r.bytes().subarray(before));
  ok(bands.length >= 3 && bands.every((x) => x.kind === 'raster' && x.h >= 24), JSON.stringify(bands.map((x) => x.h)));
});
test('raster', 'a raster line is no bigger than the width times its height', () => {
  const r = new kit.Receipt({ dots: 576, codePage: 'cp437' });
  const before = r.bytes().length;
  r.text('नमस्ते दुनिया');
  const p = pieces(r.bytes()).filter((x) => x.kind === 'raster');
  const rows = p.reduce((n, x) => n + x.h, 0);
  equal(r.bytes().length - before, 8 * p.length + 72 * rows, 'bytes');
  ok(p.every((x) => x.w === 72), 'rows of 72 bytes');
});

// ---- dithering and images ----
const ramp = (w, h) => { const g = new Uint8ClampedArray(w * h); for (let i = 0; i < g.length; i++) g[i] = i % w; return g; };
test('images', 'threshold: ink exactly where a ramp is below 128', () => {
  const ink = kit.dither(ramp(256, 2), 256, 2, 'threshold');
  for (let x = 0; x < 256; x++) equal(ink[x], x < 128 ? 1 : 0, 'pixel ' + x);
});
test('images', 'Floyd-Steinberg on a flat row, as worked by hand', () => {
  equal([...kit.dither([100, 100, 100, 100], 4, 1, 'floyd-steinberg')], [1, 0, 1, 1]);
});
for (const [method, tolerance] of [['floyd-steinberg', 0.06], ['atkinson', 0.2]]) {
  test('images', method + ' follows a gradient: ink density goes with darkness', () => {
    const w = 256, h = 64, ink = kit.dither(ramp(w, h), w, h, method);
    let last = 2;
    for (let x0 = 0; x0 < w; x0 += 32) {
      let n = 0;
      for (let y = 0; y < h; y++) for (let x = x0; x < x0 + 32; x++) n += ink[y * w + x];
      const density = n / (32 * h), want = 1 - (x0 + 15.5) / 255;
      ok(Math.abs(density - want) <= tolerance, 'columns ' + x0 + '..: ' + density.toFixed(3) + ' for ' + want.toFixed(3));
      ok(density <= last + 0.02, 'lighter to the right');
      last = density;
    }
    ok(kit.dither(new Uint8Array(64).fill(255), 8, 8, method).every((v) => v === 0), 'white stays blank');
    ok(kit.dither(new Uint8Array(64), 8, 8, method).every((v) => v === 1), 'black is all ink');
  });
}
test('images', 'transparent is paper', () => {
  equal([...kit.grayOf([0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255], 3, 1)], [255, 0, 255]);
});
test('images', 'GS v 0: header, rows of whole bytes, leftmost dot the high bit', () => {
  const ink = new Uint8Array(10 * 3);
  ink[0] = 1; ink[9] = 1; ink[10 + 7] = 1; ink[20 + 8] = 1;
  sameBytes(kit.rasterBands(ink, 10, 3), fromHex('1d 76 30 00 02 00 03 00 80 40 01 00 00 80'));
});
test('images', 'image data never holds a real-time request a printer would act on', () => {
  // Rows whose bytes would be DLE EOT 1, DLE ENQ 2, DLE DC4 1.
  const rows = [[0x10, 0x04, 0x01], [0x10, 0x05, 0x02], [0x10, 0x14, 0x01], [0x10, 0x10, 0x04]];
  const ink = new Uint8Array(24 * rows.length);
  rows.forEach((row, y) => row.forEach((b, i) => { for (let bit = 0; bit < 8; bit++) ink[y * 24 + i * 8 + bit] = (b >> (7 - bit)) & 1; }));
  sameBytes(kit.rasterBands(ink, 24, rows.length).subarray(8),
            fromHex('00 04 01  00 05 02  00 14 01  10 00 04'));
});
test('images', "a band's own header never reads as a real-time request", () => {
  for (const h of [1040, 1296, 2100]) {
    const bytes = kit.rasterBands(new Uint8Array(8 * h), 8, h, 1 << 20);
    equal(kit.realTimeAt(bytes), -1, h + ' rows');
    const rows = pieces(bytes).reduce((n, x) => n + x.h, 0);
    equal(rows, h, 'rows sent');
  }
  throwsWith(() => kit.rasterBands(new Uint8Array(8320), 8320, 1), /cannot be sent/);
  equal(kit.rasterBands(new Uint8Array(0), 0, 5).length, 0, 'no width');
});
test('images', 'a band that is not a number loses no rows', () => {
  const bytes = kit.rasterBands(new Uint8Array(576 * 10), 576, 10, NaN);
  equal(pieces(bytes).reduce((n, x) => n + x.h, 0), 10, 'rows');
  throwsWith(() => new kit.Receipt({ band: NaN }), /band/);
  throwsWith(() => new kit.Receipt({ band: 'big' }), /band/);
});
test('images', 'GS v 0 bands: none bigger than the band, all rows sent once', () => {
  const w = 576, h = 100, ink = new Uint8Array(w * h).fill(1);
  const p = pieces(kit.rasterBands(ink, w, h, 4096));
  equal(p.map((x) => x.h), [56, 44], 'band heights');
  ok(p.every((x) => x.w === 72 && x.data.every((b) => b === 0xff)), 'full rows of ink');
  equal(pieces(kit.rasterBands(ink, w, h, 72)).length, 100, 'a band of one row each');
});
test('images', 'an ImageData logo goes out dot for dot in bands', () => {
  const img = new ImageData(576, 200);
  for (let y = 0; y < 200; y++) for (let x = 0; x < 576; x++) img.data[4 * (y * 576 + x) + 3] = x < 288 ? 255 : 0;
  const r = new kit.Receipt({ dots: 576 });
  r.image(img, { dither: 'threshold' });
  const p = pieces(r.bytes()).filter((x) => x.kind === 'raster');
  equal(p.map((x) => x.h), [56, 56, 56, 32], 'bands');
  const row = p[0].data.subarray(0, 72);
  ok(row.subarray(0, 36).every((b) => b === 0xff) && row.subarray(36).every((b) => b === 0), hex(row));
});
test('images', 'an image narrower than the paper is centred, a wider one scaled down', () => {
  const c = document.createElement('canvas');
  c.width = 100; c.height = 10;
  const g = c.getContext('2d');
  g.fillStyle = '#000'; g.fillRect(0, 0, 100, 10);
  const r = new kit.Receipt({ dots: 576 });
  r.image(c, { dither: 'threshold' });
  const p = pieces(r.bytes()).filter((x) => x.kind === 'raster')[0];
  equal([p.w, p.h], [72, 10]);
  let first = -1, last = -1;
  for (let x = 0; x < 576; x++) if (p.data[x >> 3] & (0x80 >> (x & 7))) { if (first < 0) first = x; last = x; }
  equal([first, last], [238, 337], 'ink columns');
  c.width = 1152; c.height = 100;
  const wide = new kit.Receipt({ dots: 576 }).image(c, { dither: 'atkinson' });
  equal(pieces(wide.bytes()).filter((x) => x.kind === 'raster').reduce((n, x) => n + x.h, 0), 50, 'rows');
});

// ---- QR codes and barcodes ----
test('symbols', 'QR: model 2, size, level, store, print', () => {
  sameBytes(kit.qrBytes('AB'), fromHex('1d 28 6b 04 00 31 41 32 00  1d 28 6b 03 00 31 43 06  1d 28 6b 03 00 31 45 31' +
                                        '  1d 28 6b 05 00 31 50 30 41 42  1d 28 6b 03 00 31 51 30'));
  const big = kit.qrBytes('x'.repeat(300), { size: 8, level: 'H' });
  sameBytes(big.subarray(16, 17), [8]);
  sameBytes(big.subarray(24, 25), [0x33]);
  sameBytes(big.subarray(25, 33), fromHex('1d 28 6b 2f 01 31 50 30'));
  throwsWith(() => kit.qrBytes(''), /1 to 7089/);
  throwsWith(() => kit.qrBytes('a', { level: 'X' }), /L, M, Q or H/);
});
test('symbols', 'QR data is UTF-8', () => {
  sameBytes(kit.qrBytes('€').subarray(25, 36), fromHex('1d 28 6b 06 00 31 50 30 e2 82 ac'));
});
const barcodes = [
  ['EAN13', '4006381333931', '43 0d ' + hex(bytesOf('4006381333931'))],
  ['EAN8', '9638507', '44 07 ' + hex(bytesOf('9638507'))],
  ['UPC-A', '03600029145', '41 0b ' + hex(bytesOf('03600029145'))],
  ['CODE39', 'KELMOR-1', '45 08 ' + hex(bytesOf('KELMOR-1'))],
  ['ITF', '1234', '46 04 31 32 33 34'],
  ['CODE128', 'Ab{1', '49 07 7b 42 41 62 7b 7b 31'],
];
for (const [type, data, tail] of barcodes) {
  test('symbols', 'barcode ' + type, () => {
    sameBytes(kit.barcodeBytes(data, { type }), fromHex('1d 48 02 1d 68 50 1d 77 03 1d 6b ' + tail));
  });
}
test('symbols', 'a barcode refuses data its type cannot hold', () => {
  throwsWith(() => kit.barcodeBytes('12ab', { type: 'EAN13' }), /not a EAN13/);
  throwsWith(() => kit.barcodeBytes('123', { type: 'ITF' }), /not a ITF/);
  throwsWith(() => kit.barcodeBytes('é', {}), /not a CODE128/);
  throwsWith(() => kit.barcodeBytes('1', { type: 'QR' }), /unknown barcode/);
});
test('symbols', 'a QR code holds what the largest symbol of its level holds, no more', () => {
  const table = [['a', 'L', 2953], ['a', 'H', 1273], ['A', 'Q', 2420], ['7', 'L', 7089], ['7', 'H', 3057], ['é', 'M', 1165]];
  for (const [c, level, most] of table) {
    kit.qrBytes(c.repeat(most), { level });
    throwsWith(() => kit.qrBytes(c.repeat(most + 1), { level }), /QR code of level/);
  }
  throwsWith(() => kit.qrBytes('x', { level: 'toString' }), /level is/);
});
test('symbols', 'QR and barcode bytes never hold a real-time request', () => {
  throwsWith(() => kit.qrBytes('a\x10\x04b'), /real-time/);
  throwsWith(() => kit.qrBytes('a'.repeat(1037), { level: 'L' }), /real-time/); // pL pH = 10 04
  throwsWith(() => kit.qrBytes('a'.repeat(1293), { level: 'L' }), /real-time/); // pL pH = 10 05
  kit.qrBytes('a'.repeat(1036), { level: 'L' });
  throwsWith(() => kit.barcodeBytes('A\x10\x14B', { type: 'CODE93' }), /real-time/);
  throwsWith(() => kit.barcodeBytes('\x04' + 'A'.repeat(15), { type: 'CODE93' }), /real-time/); // n = 0x10
  kit.barcodeBytes('\x04' + 'A'.repeat(14), { type: 'CODE93' });
});
test('symbols', 'a receipt centres its QR code and barcode', () => {
  const r = new kit.Receipt({ codePage: 'cp437' }).qr('AB').barcode('1234', { type: 'ITF', height: 40, width: 2, hri: 'none' });
  sameBytes(r.bytes(), fromHex('1b 40 1b 74 00 1b 61 01 ' + hex(kit.qrBytes('AB')) + ' 0a 1d 48 00 1d 68 28 1d 77 02' +
                               ' 1d 6b 46 04 31 32 33 34 0a'));
});

// ---- the helper's calls, against a scripted fetch ----
function scripted(answers) {
  const calls = [];
  const f = async (url, init = {}) => {
    calls.push({ url, method: init.method || 'GET', body: init.body ? JSON.parse(init.body) : undefined });
    const a = answers.shift();
    if (a === undefined || a instanceof Error) throw a || new TypeError('Failed to fetch');
    return new Response(typeof a.body === 'string' ? a.body : JSON.stringify(a.body), { status: a.status || 200 });
  };
  f.calls = calls;
  return f;
}
const PING = { body: { app: 'kelmor-print', build: '1.0.0', version: '1.0.0', printers: ['Bar'] } };
test('helper', 'a lost reply is asked again under the same job id', async () => {
  const f = scripted([PING, new TypeError('Failed to fetch'), new TypeError('Failed to fetch'),
                      { body: { ok: true, outcome: 'printed', job: 'x' } }]);
  const h = await kit.connect('http://127.0.0.1:9188', { fetch: f });
  const done = await h.print({ ip: '10.0.0.5', port: 9100 }, [1, 2, 3], { hold: true, backoff: 1 });
  equal([done.outcome, done.attempts], ['printed', 3]);
  const posts = f.calls.filter((c) => c.method === 'POST');
  equal(posts.length, 3, 'requests');
  ok(kit.validJobId(posts[0].body.job), 'a made-up id: ' + posts[0].body.job);
  ok(posts.every((p) => p.body.job === posts[0].body.job && p.body.b64 === 'AQID' && p.body.hold), 'the same request');
  equal(done.job, posts[0].body.job, 'the id told to the page');
});
test('helper', 'a print without a job id is never asked twice', async () => {
  const f = scripted([PING, new TypeError('Failed to fetch')]);
  const h = await kit.connect(undefined, { fetch: f });
  const done = await h.print('Bar', [65], { backoff: 1 });
  equal([done.outcome, done.attempts, f.calls.length], ['unknown', 1, 2]);
  equal(f.calls[1].body, { printer: 'Bar', b64: 'QQ==', confirm: true });
});
test('helper', 'retries end: the outcome is unknown, never failed', async () => {
  const f = scripted([PING]);
  const h = await kit.connect(undefined, { fetch: f });
  const done = await h.print('Bar', [65], { job: 'order-7:kitchen', retries: 2, backoff: 1 });
  equal([done.outcome, done.attempts, done.job, f.calls.length], ['unknown', 3, 'order-7:kitchen', 4]);
});
test('helper', 'replies become outcomes', async () => {
  const table = [
    [{ status: 200, body: { ok: true, outcome: 'sent' } }, 'sent', true],
    [{ status: 200, body: { ok: true, outcome: 'unknown', reason: 'no answer' } }, 'unknown', false],
    [{ status: 202, body: { ok: true, outcome: 'held', job: 'j', reason: 'out of paper' } }, 'held', true],
    [{ status: 502, body: { error: 'out of paper', outcome: 'failed', sent: false, reason: 'out of paper' } }, 'failed', false],
    [{ status: 200, body: { job: 'j', state: 'printed', repeat: true } }, 'printed', true],
    [{ status: 202, body: { job: 'j', state: 'held', repeat: true } }, 'held', true],
    [{ status: 409, body: { error: 'another slip has this job id' } }, 'failed', false],
    [{ status: 200, body: 'not json' }, 'unknown', false],
  ];
  for (const [answer, outcome, good] of table) {
    const h = await kit.connect(undefined, { fetch: scripted([PING, answer]) });
    const done = await h.print('Bar', [65], { job: 'j' });
    equal([done.outcome, done.ok], [outcome, good], JSON.stringify(answer));
  }
  const h = await kit.connect(undefined, { fetch: scripted([PING, { status: 502, body: { error: 'e', sent: false } }]) });
  equal((await h.print('Bar', [65])).sent, false, 'sent');
});
test('helper', 'replies that do not add up are unknown; refusals sent nothing', async () => {
  const table = [
    [{ status: 200, body: { ok: true, outcome: 'failed' } }, 'unknown', undefined],
    [{ status: 200, body: { ok: true } }, 'unknown', undefined],
    [{ status: 200, body: { ok: true, outcome: 'held' } }, 'unknown', undefined],
    [{ status: 202, body: { ok: true, outcome: 'printed' } }, 'unknown', undefined],
    [{ status: 502, body: { ok: true, outcome: 'printed' } }, 'unknown', undefined],
    [{ status: 502, body: { job: 'j', state: 'printed', repeat: true } }, 'unknown', undefined],
    [{ status: 200, body: { job: 'j', state: 'printed', repeat: 'yes' } }, 'unknown', undefined],
    [{ status: 200, body: { job: 'j', state: 'toString', repeat: true } }, 'unknown', undefined],
    [{ status: 200, body: '[]' }, 'unknown', undefined],
    [{ status: 200, body: 'null' }, 'unknown', undefined],
    [{ status: 502, body: '<html>Bad Gateway</html>' }, 'unknown', undefined],
    [{ status: 504, body: { error: 'gateway timeout' } }, 'unknown', undefined],
    [{ status: 202, body: { job: 'j', state: 'held', repeat: true, ok: true } }, 'held', false],
    [{ status: 202, body: { job: 'j', state: 'printing', repeat: true, ok: true } }, 'held', true],
    [{ status: 502, body: { job: 'j', state: 'expired', repeat: true, error: 'expired' } }, 'failed', false],
    [{ status: 502, body: { job: 'j', state: 'failed', repeat: true, error: 'cover open' } }, 'failed', undefined],
    [{ status: 409, body: { error: 'job ID was asked before with another printer or other data' } }, 'failed', false],
    [{ status: 500, body: { error: 'could not keep the job' } }, 'failed', false],
    [{ status: 503, body: { error: 'print jobs cannot be kept on this computer' } }, 'failed', false],
    [{ status: 507, body: { error: 'too many slips are held already' } }, 'failed', false],
    [{ status: 502, body: { error: 'cover open', outcome: 'failed', reason: 'cover open', sent: true } }, 'failed', true],
  ];
  for (const [answer, outcome, sent] of table) {
    const h = await kit.connect(undefined, { fetch: scripted([PING, answer]) });
    const done = await h.print('Bar', [65], { job: 'j' });
    equal([done.outcome, done.sent, done.attempts], [outcome, sent, 1], JSON.stringify(answer));
  }
  const plain = await kit.connect(undefined, { fetch: scripted([PING, { body: { ok: true, job: 'j' } }]) });
  equal((await plain.print('Bar', [65], { job: 'j', confirm: false })).outcome, 'sent', 'a plain print');
});
// A reply whose body breaks off after `part`.
const cutShort = (part) => new Response(new ReadableStream({
  start(c) { c.enqueue(new TextEncoder().encode(part)); c.error(new TypeError('network error')); } }), { status: 200 });
test('helper', 'a reply cut off in its body is lost: asked again under the same id', async () => {
  const posts = [];
  const answers = [cutShort('{"ok":tr'), new Response('{"ok":true,"outcome":"printed"}')];
  const f = async (url, init = {}) => {
    if (!init.method) return new Response(JSON.stringify(PING.body));
    posts.push(JSON.parse(init.body));
    return answers.shift();
  };
  const h = await kit.connect(undefined, { fetch: f });
  const done = await h.print('Bar', [65], { hold: true, backoff: 1 });
  equal([done.outcome, done.attempts, posts.length, posts[1].job], ['printed', 2, 2, posts[0].job]);
  answers.push(cutShort('{"ok":true,"outc'));
  const once = await h.print('Bar', [65], { backoff: 1 });
  equal([once.outcome, once.attempts, posts.length], ['unknown', 1, 3], 'without an id');
});
test('helper', 'a reply that never comes ends, unknown, after asking again under the same id', async () => {
  const posts = [];
  const f = (url, init = {}) => {
    if (!init.method) return Promise.resolve(new Response(JSON.stringify(PING.body)));
    posts.push(JSON.parse(init.body));
    // Never answers; only the kit's own time limit ends the request.
    return new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(init.signal.reason)));
  };
  const h = await kit.connect(undefined, { fetch: f });
  const done = await h.print('Bar', [65], { job: 'order-9', retries: 1, backoff: 1, timeout: 5 });
  equal([done.outcome, done.attempts, posts.length, posts[1].job], ['unknown', 2, 2, 'order-9']);
  ok(/did not answer/.test(done.reason), done.reason);
  const once = await h.print('Bar', [65], { timeout: 5 });
  equal([once.outcome, once.attempts, posts.length], ['unknown', 1, 3], 'without an id');
});
test('helper', 'retries, back-off and time limit that are not numbers still ask once, and never for ever', async () => {
  for (const retries of [NaN, 'x', null]) {
    const f = scripted([PING, { body: { ok: true, outcome: 'printed' } }]);
    const h = await kit.connect(undefined, { fetch: f });
    const done = await h.print('Bar', [65], { job: 'j', retries, backoff: 1, timeout: NaN });
    equal([done.outcome, done.attempts, f.calls.length], ['printed', 1, 2], 'retries ' + retries);
  }
  const f = scripted([PING]);
  const h = await kit.connect(undefined, { fetch: f });
  const done = await h.print('Bar', [65], { job: 'j', retries: Infinity, backoff: 0 });
  equal([done.outcome, done.attempts, f.calls.length], ['unknown', 11, 12], 'retries Infinity');
});
test('helper', "status gives only the helper's states", async () => {
  const f = scripted([PING, { body: { state: 'printed' } }, { body: { state: 'ready', reason: { x: 1 } } },
                      { status: 502, body: { error: 7 } }]);
  const h = await kit.connect(undefined, { fetch: f });
  equal((await h.status('Bar')).state, 'unknown', 'a state the helper never gives');
  equal(await h.status('Bar'), { state: 'ready', reason: '' });
  equal(await h.status('Bar'), { state: 'unknown', reason: 'status 502' });
});
test('helper', 'a made-up job id keeps its random part whatever the prefix', async () => {
  const ids = new Set();
  for (const prefix of ['x'.repeat(64), 'order 1042/kitchen', '', 'é']) {
    for (let i = 0; i < 20; i++) {
      const id = kit.makeJobId(prefix);
      ok(kit.validJobId(id) && /[0-9a-f]{32}$/.test(id), JSON.stringify(prefix) + ': ' + id);
      ids.add(id);
    }
  }
  equal(ids.size, 80, 'distinct ids');
});
test('helper', 'an early helper (no build) is asked only to print plainly', async () => {
  const f = scripted([{ body: { app: 'kelmor-print', version: '1.0.0', printers: [] } }, { body: { ok: true } }]);
  const h = await kit.connect(undefined, { fetch: f });
  const done = await h.print('10.1.2.3:9101', [65], { hold: true, job: 'x' });
  equal(f.calls[1].body, { ip: '10.1.2.3', port: 9101, b64: 'QQ==' });
  equal([done.outcome, done.attempts], ['sent', 1]);
  equal(h.events('Bar', () => {}).active, false, 'no events asked');
});
test('helper', 'bad job ids are refused before asking', async () => {
  const h = await kit.connect(undefined, { fetch: scripted([PING]) });
  for (const id of ['', 'a b', 'x'.repeat(65), 'é']) {
    let threw = false;
    try { await h.print('Bar', [1], { job: id }); } catch (e) { threw = /job id/.test(e.message); }
    ok(threw, JSON.stringify(id));
  }
  ok(kit.validJobId('order-12:kitchen') && kit.validJobId('x'.repeat(64)), 'good ids');
  for (let i = 0; i < 50; i++) ok(kit.validJobId(kit.makeJobId()), 'made id');
});
test('helper', 'status, jobs, job and cancel', async () => {
  const f = scripted([PING, { body: { state: 'not-ready', reason: 'out of paper' } }, new TypeError('x'),
                      { body: { jobs: [{ job: 'a', state: 'held' }] } }, { status: 404, body: { error: 'unknown job' } },
                      { status: 409, body: { error: 'printing', state: 'printing' } }]);
  const h = await kit.connect(undefined, { fetch: f });
  equal(await h.status({ printer: 'Bar & Grill' }), { state: 'not-ready', reason: 'out of paper' });
  equal((await h.status('10.0.0.9:9100')).state, 'unknown');
  equal((await h.jobs()).length, 1);
  equal(await h.job('nope'), null);
  equal((await h.cancel('a')).ok, false);
  equal(f.calls.map((c) => c.method + ' ' + c.url.replace('http://127.0.0.1:9188', '')),
        ['GET /ping', 'GET /status?printer=Bar%20%26%20Grill', 'GET /status?ip=10.0.0.9&port=9100', 'GET /jobs',
         'GET /jobs?job=nope', 'DELETE /jobs?job=a']);
});
test('helper', 'events on a helper without /events close quietly', async () => {
  // This page's own server answers 404 to /events.
  const h = new kit.Helper(location.origin, PING.body);
  const got = [];
  const ev = h.events('Bar', '10.0.0.5:9100', (e) => got.push(e));
  ok(ev.active, 'asked');
  for (let i = 0; i < 200 && ev.active; i++) await new Promise((r) => setTimeout(r, 25));
  equal([ev.active, got.length], [false, 0]);
});

test('helper', 'events reconnect with back-off after the stream broke, never at the rate a stream asks', async () => {
  const made = [];
  class FakeSource {
    constructor(url) { this.url = url; this.on = {}; this.closed = false; made.push(this); }
    addEventListener(type, fn) { this.on[type] = fn; }
    close() { this.closed = true; }
  }
  const h = new kit.Helper('http://127.0.0.1:9188', PING.body);
  const delays = [];
  h.EventSource = FakeSource;
  h.later = (fn, ms) => { delays.push(ms); fn(); return 0; };
  const got = [];
  const ev = h.events('Bar', (e) => got.push(e));
  made[0].onopen();
  for (let k = 0; k < 7; k++) made[made.length - 1].onerror(); // the stream ends at once, again and again
  equal(delays, [1000, 2000, 4000, 8000, 16000, 30000, 30000], 'waits');
  ok(made.slice(0, -1).every((s) => s.closed), 'each broken stream closed by the kit');
  made[made.length - 1].on.printer({ data: '{"state":"ready"}' });
  made[made.length - 1].onerror();
  equal(delays.at(-1), 1000, 'an event starts the back-off afresh');
  equal(got, [{ type: 'open', data: { again: false } }, { type: 'printer', data: { state: 'ready' } }]);
  ev.close();
  const n = made.length;
  made[n - 1].onerror?.();
  equal([made.length, ev.active], [n, false], 'closed for good');
  // A stream that never opened (no /events): closed at once, never asked again.
  const once = h.events('Bar', () => {});
  made.at(-1).onerror();
  equal([once.active, made.length], [false, n + 1]);
});

test('helper', 'events tell the page when the stream opened again, whose gap it did not hear', async () => {
  const made = [];
  class FakeSource {
    constructor(url) { this.url = url; this.on = {}; made.push(this); }
    addEventListener(type, fn) { this.on[type] = fn; }
    close() {}
  }
  const h = new kit.Helper('http://127.0.0.1:9188', PING.body);
  h.EventSource = FakeSource;
  h.later = (fn) => { fn(); return 0; };
  const got = [];
  h.events('Bar', (e) => got.push(e));
  made[0].onopen();
  made[0].on.job({ data: '{"job":"a","state":"held"}' });
  made[0].onerror(); // the stream broke; the job printed meanwhile
  made[1].onerror(); // and the helper did not answer the first try
  made[2].onopen();
  equal(got.map((e) => e.type + ' ' + JSON.stringify(e.data)),
        ['open {"again":false}', 'job {"job":"a","state":"held"}', 'open {"again":true}']);
});

// ---- run, reporting each case to the test process ----
const group = new URLSearchParams(location.search).get('group');
let passed = 0, failed = 0;
for (const c of cases) {
  if (group && c.group !== group) continue;
  let error = '';
  try { await c.fn(); } catch (e) { error = (e && e.stack) || String(e); }
  if (error) failed++; else passed++;
  const q = new URLSearchParams({ group: c.group, name: c.name, ok: error ? '0' : '1', error: error.slice(0, 1500) });
  await fetch('/result?' + q.toString());
}
document.getElementById('state').textContent = 'done ' + passed + ' passed, ' + failed + ' failed';
await fetch('/done?' + new URLSearchParams({ passed, failed }).toString());
