// kelmor-print.js: printing from a page of the application through the
// print helper of this computer, and building ESC/POS receipts that print
// any script on any ESC/POS printer. One ES module, no dependencies, no
// build step; the application serves it like any of its scripts.
//
//   import { connect, Receipt } from '/kelmor-print.js';
//
//   const helper = await connect();              // http://127.0.0.1:9188
//   const r = new Receipt({ dots: 576, codePage: 'cp858' });
//   r.text('Café Kelmor', { align: 'center', size: 2, bold: true })
//    .text('مرحبا بكم')                           // not in cp858: drawn, right to left
//    .line().qr('https://example.com/bill/42').feed(3).cut();
//   const done = await helper.print({ ip: '192.168.1.50', port: 9100 }, r.bytes(), { hold: true });
//   // done.outcome: 'printed' | 'sent' | 'held' | 'unknown' | 'failed'
//
// The helper
//   connect(url?) asks GET /ping and resolves to a Helper (rejects when no
//   helper answers). What /ping says decides what the kit asks: a helper
//   without "build" is an early one that only prints plainly.
//   A target is {printer: NAME}, {ip: 'A.B.C.D', port: 9100}, a printer's
//   name, or 'A.B.C.D:PORT'.
//   helper.ping()            -> the /ping reply
//   helper.status(target)    -> {state: 'ready'|'not-ready'|'unknown', reason}
//                               ('unknown' also when the helper did not answer)
//   helper.print(target, bytes, {confirm, wait, hold, keep, job, retries, timeout})
//       bytes: a Uint8Array (or an array of byte values). Resolves to
//       {outcome, ok, reason, sent, job, repeat, attempts, status}:
//         printed  the printer said it printed this slip
//         sent     the spooler (or an early helper) took the whole slip
//         held     kept by the helper until the printer is ready (job: its id)
//         unknown  it may or may not have printed: do not print it again
//                  under a new id without asking a person
//         failed   not printed; sent: false when nothing went out, true when
//                  some of it did (reason says what became of it)
//       confirm is on unless {confirm: false}. With hold or job the slip has
//       an id (made here, anew at each call, when none is given); a request
//       whose reply was lost (no answer, a body cut off, nothing within
//       `timeout` ms) is asked again under the same id, a few times with
//       back-off, and the helper prints a job once however often it is
//       asked. Without an id nothing is ever asked twice. A reply whose
//       status and body do not agree as the helper's would is unknown.
//   helper.jobs()            -> the helper's job records, newest first
//   helper.job(id)           -> one record, or null when the helper has none
//   helper.cancel(id)        -> {ok, record} or {ok: false, error}
//   helper.events(target..., onEvent) -> {close()}: onEvent({type, data})
//       for each 'printer' (state changes) and 'job' event of GET /events,
//       and {type: 'open', data: {again}} each time the stream opens; a
//       helper without /events calls nothing and closes quietly; a stream
//       that breaks is opened again after 1 s, doubling up to 30 s, and
//       opens with again: true (a job that ended in the gap is not in the
//       new stream: read /jobs then).
//
// A receipt
//   new Receipt({dots: 576|512|384, codePage: 'cp437'|'cp858'|'cp1252'|...,
//                font, fontSize, band})
//   .text(s, {align, bold, underline, size, raster, font, fontSize})
//       A line whose characters are all in the code page goes as text (fast,
//       sharp, small). Any other line is drawn with the page's fonts at the
//       printer's width and sent as an image, so that the browser's shaping
//       and direction apply (Arabic, Hebrew, Thai, Devanagari, CJK, emoji).
//       {raster: true} always draws it; {raster: false} throws instead.
//       A drawn line too wide for the paper goes on on the next line (at
//       word ends where it can), never cut; wrapLine(text, options) gives
//       its pieces. Drawn lines are right-aligned for right-to-left scripts
//       unless align says otherwise. size: 1..8 (width and height). CR LF, CR and LF end
//       a line; control characters are never sent as bytes (their line is
//       drawn).
//   .line() .feed(n) .cut() .drawer()
//   .qr(data, {size: 1..16, level: 'L'|'M'|'Q'|'H', align})       GS ( k
//       throws past what the largest symbol of the level holds.
//   .barcode(data, {type, height, width, hri, align})             GS k
//       type: 'CODE128' (default), 'EAN13', 'EAN8', 'UPC-A', 'UPC-E',
//       'CODE39', 'ITF', 'CODABAR', 'CODE93'
//   .image(source, {dither, width, align, threshold})             GS v 0
//       source: a loaded <img>, a <canvas>, an ImageBitmap, an
//       OffscreenCanvas or an ImageData; scaled down to the printer's width;
//       dither: 'floyd-steinberg' (default), 'atkinson' or 'threshold'.
//       Sent in bands of at most `band` bytes (4096 by default).
//   .bytes() -> Uint8Array
//
// Pure functions (no helper, no canvas): encodeText, commands, dither,
// rasterBands, qrBytes, barcodeBytes, realTimeAt, makeJobId, validJobId,
// toBase64. None of the bytes they make reads as DLE EOT, ENQ or DC4.

// ESC t numbers and the characters of bytes 0x80..0xFF ('\ufffd': none).
const CODE_PAGES = {
  cp437: [0, 'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■�'],
  cp850: [2, 'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜø£Ø×ƒáíóúñÑªº¿®¬½¼¡«»░▒▓│┤ÁÂÀ©╣║╗╝¢¥┐└┴┬├─┼ãÃ╚╔╩╦╠═╬¤ðÐÊËÈıÍÎÏ┘┌█▄¦Ì▀ÓßÔÒõÕµþÞÚÛÙýÝ¯´�±‗¾¶§÷¸°¨·¹³²■�'],
  cp860: [3, 'ÇüéâãàÁçêÊèÍÔìÃÂÉÀÈôõòÚùÌÕÜ¢£Ù₧ÓáíóúñÑªº¿Ò¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■�'],
  cp863: [4, 'ÇüéâÂà¶çêëèïî‗À§ÉÈÊôËÏûù¤ÔÜ¢£ÙÛƒ¦´óú¨¸³¯Î⌐¬½¼¾«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■�'],
  cp865: [5, 'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜø£Ø₧ƒáíóúñÑªº¿⌐¬½¼¡«¤░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■�'],
  cp857: [13, 'ÇüéâäàåçêëèïîıÄÅÉæÆôöòûùİÖÜø£ØŞşáíóúñÑĞğ¿®¬½¼¡«»░▒▓│┤ÁÂÀ©╣║╗╝¢¥┐└┴┬├─┼ãÃ╚╔╩╦╠═╬¤ºªÊËÈ�ÍÎÏ┘┌█▄¦Ì▀ÓßÔÒõÕµ�×ÚÛÙìÿ¯´�±�¾¶§÷¸°¨·¹³²■�'],
  cp737: [14, 'ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩαβγδεζηθικλμνξοπρσςτυφχψ░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀ωάέήϊίόύϋώΆΈΉΊΌΎΏ±≥≤ΪΫ÷≈°∙·√ⁿ²■�'],
  cp1252: [16, '€�‚ƒ„…†‡ˆ‰Š‹Œ�Ž��‘’“”•–—˜™š›œ�žŸ�¡¢£¤¥¦§¨©ª«¬�®¯°±²³´µ¶·¸¹º»¼½¾¿ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖ×ØÙÚÛÜÝÞßàáâãäåæçèéêëìíîïðñòóôõö÷øùúûüýþÿ'],
  cp866: [17, 'АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмноп░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀рстуфхцчшщъыьэюяЁёЄєЇїЎў°∙·√№¤■�'],
  cp852: [18, 'ÇüéâäůćçłëŐőîŹÄĆÉĹĺôöĽľŚśÖÜŤťŁ×čáíóúĄąŽžĘę¬źČş«»░▒▓│┤ÁÂĚŞ╣║╗╝Żż┐└┴┬├─┼Ăă╚╔╩╦╠═╬¤đĐĎËďŇÍÎě┘┌█▄ŢŮ▀ÓßÔŃńňŠšŔÚŕŰýÝţ´�˝˛ˇ˘§÷¸°¨˙űŘř■�'],
  cp858: [19, 'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜø£Ø×ƒáíóúñÑªº¿®¬½¼¡«»░▒▓│┤ÁÂÀ©╣║╗╝¢¥┐└┴┬├─┼ãÃ╚╔╩╦╠═╬¤ðÐÊËÈ€ÍÎÏ┘┌█▄¦Ì▀ÓßÔÒõÕµþÞÚÛÙýÝ¯´�±‗¾¶§÷¸°¨·¹³²■�'],
  cp1250: [45, '€�‚�„…†‡�‰Š‹ŚŤŽŹ�‘’“”•–—�™š›śťžź�ˇ˘Ł¤Ą¦§¨©Ş«¬�®Ż°±˛ł´µ¶·¸ąş»Ľ˝ľżŔÁÂĂÄĹĆÇČÉĘËĚÍÎĎĐŃŇÓÔŐÖ×ŘŮÚŰÜÝŢßŕáâăäĺćçčéęëěíîďđńňóôőö÷řůúűüýţ˙'],
  cp1251: [46, 'ЂЃ‚ѓ„…†‡€‰Љ‹ЊЌЋЏђ‘’“”•–—�™љ›њќћџ�ЎўЈ¤Ґ¦§Ё©Є«¬�®Ї°±Ііґµ¶·ё№є»јЅѕїАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя'],
  cp1253: [47, '€�‚ƒ„…†‡�‰�‹�����‘’“”•–—�™�›�����΅Ά£¤¥¦§¨©�«¬�®―°±²³΄µ¶·ΈΉΊ»Ό½ΎΏΐΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡ�ΣΤΥΦΧΨΩΪΫάέήίΰαβγδεζηθικλμνξοπρςστυφχψωϊϋόύώ�'],
  cp1254: [48, '€�‚ƒ„…†‡ˆ‰Š‹Œ����‘’“”•–—˜™š›œ��Ÿ�¡¢£¤¥¦§¨©ª«¬�®¯°±²³´µ¶·¸¹º»¼½¾¿ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏĞÑÒÓÔÕÖ×ØÙÚÛÜİŞßàáâãäåæçèéêëìíîïğñòóôõö÷øùúûüışÿ'],
  cp1257: [51, '€�‚�„…†‡�‰�‹�¨ˇ¸�‘’“”•–—�™�›�¯˛���¢£¤�¦§Ø©Ŗ«¬�®Æ°±²³´µ¶·ø¹ŗ»¼½¾æĄĮĀĆÄÅĘĒČÉŹĖĢĶĪĻŠŃŅÓŌÕÖ×ŲŁŚŪÜŻŽßąįāćäåęēčéźėģķīļšńņóōõö÷ųłśūüżž˙'],
};

const ESC = 0x1b, GS = 0x1d, LF = 0x0a;

// The characters of each code page, char -> byte, made on first use.
const encoders = new Map();
function encoderFor(codePage) {
  let map = encoders.get(codePage);
  if (map) return map;
  const page = CODE_PAGES[codePage];
  if (!page) throw new Error('unknown code page ' + codePage + ' (known: ' + Object.keys(CODE_PAGES).join(', ') + ')');
  map = new Map();
  [...page[1]].forEach((c, i) => { if (c !== '\ufffd') map.set(c, 0x80 + i); });
  encoders.set(codePage, map);
  return map;
}

export const codePages = Object.keys(CODE_PAGES);

// The ESC t number of a code page.
export function codePageNumber(codePage) {
  if (!CODE_PAGES[codePage]) encoderFor(codePage);
  return CODE_PAGES[codePage][0];
}

// The text's bytes in the code page, or null when a character is not in it.
// Control characters count as not printable; the text is taken in NFC.
export function encodeText(text, codePage) {
  const map = encoderFor(codePage);
  const out = [];
  for (const c of String(text).normalize('NFC')) {
    const u = c.codePointAt(0);
    if (u >= 0x20 && u < 0x7f) out.push(u);
    else if (map.has(c)) out.push(map.get(c));
    else return null;
  }
  return Uint8Array.from(out);
}

// Command bytes, as the ESC/POS command reference gives them.
export const commands = {
  init: () => [ESC, 0x40],
  codePage: (n) => [ESC, 0x74, n],
  align: (a) => [ESC, 0x61, { left: 0, center: 1, right: 2 }[a] ?? 0],
  bold: (on) => [ESC, 0x45, on ? 1 : 0],
  underline: (on) => [ESC, 0x2d, on ? 1 : 0],
  size: (w, h = w) => [GS, 0x21, ((clampSize(w) - 1) << 4) | (clampSize(h) - 1)],
  feed: (n) => [ESC, 0x64, Math.max(0, Math.min(255, n | 0))],
  cut: () => [GS, 0x56, 0x42, 0x00], // feed to the cutter, then a partial cut
  drawer: (pin = 0, on = 25, off = 250) => [ESC, 0x70, pin ? 1 : 0, on, off],
};

function clampSize(n) { return Math.max(1, Math.min(8, Math.round(n || 1))); }

// A printer acts on its real-time requests (DLE EOT, DLE ENQ, DLE DC4)
// wherever they stand, even inside a command's data, and then takes the
// rest of that data for commands. Where such a pair starts, or -1.
export function realTimeAt(bytes, from = 0) {
  for (let k = from; k + 1 < bytes.length; k++) {
    if (bytes[k] === 0x10 && (bytes[k + 1] === 0x04 || bytes[k + 1] === 0x05 || bytes[k + 1] === 0x14)) return k;
  }
  return -1;
}

const QR_LEVELS = { L: 48, M: 49, Q: 50, H: 51 };
// What the largest symbol holds at each level: digits, alphanumerics, bytes.
// A printer given more prints nothing at all.
const QR_CAPACITY = { L: [7089, 4296, 2953], M: [5596, 3391, 2331], Q: [3993, 2420, 1663], H: [3057, 1852, 1273] };

// GS ( k: model 2, module size, error correction, store the data, print it.
export function qrBytes(data, { size = 6, level = 'M' } = {}) {
  if (!Object.hasOwn(QR_LEVELS, level)) throw new Error('QR level is L, M, Q or H');
  const text = String(data);
  const d = new TextEncoder().encode(text);
  const mode = /^[0-9]*$/.test(text) ? 0 : /^[0-9A-Z $%*+\-./:]*$/.test(text) ? 1 : 2;
  const most = QR_CAPACITY[level][mode];
  if (d.length === 0) throw new Error('a QR code holds 1 to 7089 characters; this one is empty');
  if (d.length > most) {
    throw new Error('a QR code of level ' + level + ' holds 1 to ' + most + ' ' + (['digits', 'letters', 'bytes'][mode]) +
                    ' of this kind; this is ' + d.length);
  }
  const n = d.length + 3;
  const out = Uint8Array.from([
    GS, 0x28, 0x6b, 4, 0, 0x31, 0x41, 0x32, 0x00,
    GS, 0x28, 0x6b, 3, 0, 0x31, 0x43, Math.max(1, Math.min(16, size | 0)),
    GS, 0x28, 0x6b, 3, 0, 0x31, 0x45, QR_LEVELS[level],
    GS, 0x28, 0x6b, n & 0xff, n >> 8, 0x31, 0x50, 0x30, ...d,
    GS, 0x28, 0x6b, 3, 0, 0x31, 0x51, 0x30,
  ]);
  // In the data, or in its length (1037 or 1293 bytes make pL pH one).
  if (realTimeAt(out) >= 0) throw new Error('QR data that a printer would read as a real-time request (DLE EOT, ENQ or DC4)');
  return out;
}

// GS k, format 2 (m = 65..73, then the length); what each type takes.
const BARCODES = {
  'UPC-A': [65, /^\d{11,12}$/], 'UPC-E': [66, /^\d{6,8}$|^\d{11,12}$/], EAN13: [67, /^\d{12,13}$/],
  EAN8: [68, /^\d{7,8}$/], CODE39: [69, /^[0-9A-Z $%*+\-./]+$/], ITF: [70, /^(\d\d)+$/],
  CODABAR: [71, /^[A-Da-d][0-9$+\-./:]+[A-Da-d]$/], CODE93: [72, /^[\x00-\x7f]+$/], CODE128: [73, /^[\x20-\x7e]+$/],
};

export function barcodeBytes(data, { type = 'CODE128', height = 80, width = 3, hri = 'below' } = {}) {
  const kind = BARCODES[type];
  if (!kind) throw new Error('unknown barcode type ' + type);
  let text = String(data);
  if (!kind[1].test(text)) throw new Error('not a ' + type + ' barcode: ' + text);
  // CODE128 starts in code set B, which holds printable ASCII; "{" is its escape.
  if (type === 'CODE128') text = '{B' + text.replace(/\{/g, '{{');
  const d = [...text].map((c) => c.charCodeAt(0));
  if (d.length > 255) throw new Error('a barcode holds at most 255 bytes');
  const pos = { none: 0, above: 1, below: 2, both: 3 }[hri] ?? 2;
  const out = Uint8Array.from([
    GS, 0x48, pos, GS, 0x68, Math.max(1, Math.min(255, height | 0)), GS, 0x77, Math.max(2, Math.min(6, width | 0)),
    GS, 0x6b, kind[0], d.length, ...d,
  ]);
  if (realTimeAt(out) >= 0) throw new Error('barcode data that a printer would read as a real-time request (DLE EOT, ENQ or DC4)');
  return out;
}

// Gray levels (0 black .. 255 white), one a pixel, to ink (1) or none (0).
export function dither(gray, width, height, method = 'floyd-steinberg', threshold = 128) {
  const ink = new Uint8Array(width * height);
  if (method === 'threshold') {
    for (let i = 0; i < ink.length; i++) ink[i] = gray[i] < threshold ? 1 : 0;
    return ink;
  }
  const spread = {
    'floyd-steinberg': [[1, 0, 7 / 16], [-1, 1, 3 / 16], [0, 1, 5 / 16], [1, 1, 1 / 16]],
    // Atkinson passes on three quarters of the error: lighter mid-tones, crisp edges.
    atkinson: [[1, 0, 1 / 8], [2, 0, 1 / 8], [-1, 1, 1 / 8], [0, 1, 1 / 8], [1, 1, 1 / 8], [0, 2, 1 / 8]],
  }[method];
  if (!spread) throw new Error('dither is floyd-steinberg, atkinson or threshold');
  const v = Float32Array.from(gray);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = y * width + x;
      const old = v[i];
      const out = old < threshold ? 0 : 255;
      ink[i] = out === 0 ? 1 : 0;
      const err = old - out;
      for (const [dx, dy, f] of spread) {
        const nx = x + dx, ny = y + dy;
        if (nx >= 0 && nx < width && ny < height) v[ny * width + nx] += err * f;
      }
    }
  }
  return ink;
}

// RGBA to gray, transparent parts on white paper.
export function grayOf(rgba, width, height) {
  const g = new Uint8ClampedArray(width * height);
  for (let i = 0; i < g.length; i++) {
    const r = rgba[4 * i], gr = rgba[4 * i + 1], b = rgba[4 * i + 2], a = rgba[4 * i + 3] / 255;
    const lum = 0.299 * r + 0.587 * gr + 0.114 * b;
    g[i] = Math.round(255 - a * (255 - lum));
  }
  return g;
}

// Ink pixels as GS v 0 commands, rows of ceil(width / 8) bytes (most
// significant bit leftmost), in bands of at most `bandBytes` each.
export function rasterBands(ink, width, height, bandBytes = 4096) {
  const rowBytes = Math.ceil(width / 8);
  if (!(rowBytes > 0 && height > 0)) return new Uint8Array(0);
  const header = (h) => [GS, 0x76, 0x30, 0, rowBytes & 0xff, rowBytes >> 8, h & 0xff, h >> 8];
  if (realTimeAt(header(1)) >= 0) throw new Error('an image ' + width + ' dots wide cannot be sent safely');
  const rows = Math.max(1, Math.min(2047, Math.floor(bandBytes / rowBytes) || 1));
  const parts = [];
  for (let y0 = 0, h; y0 < height; y0 += h) {
    h = Math.min(rows, height - y0);
    // Nor may a band's own header (yL 0x10 and yH 4 or 5: 1040 or 1296 rows).
    if (realTimeAt(header(h)) >= 0) h--;
    const band = new Uint8Array(8 + rowBytes * h);
    band.set(header(h));
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < width; x++) {
        if (ink[(y0 + y) * width + x]) band[8 + y * rowBytes + (x >> 3)] |= 0x80 >> (x & 7);
      }
    }
    // Image data may hold a real-time request by chance: one dot less
    // breaks such a pair and makes no new one.
    for (let k = realTimeAt(band, 8); k >= 0; k = realTimeAt(band, k + 1)) band[k] = 0;
    parts.push(band);
  }
  return concat(parts);
}

function concat(parts) {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// Characters of right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, NKo
// and their presentation forms).
const RTL = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/;
const LETTER = /\p{L}/u;

// Whether the first strong character of the text is right to left.
export function rightToLeft(text) {
  for (const c of String(text)) if (LETTER.test(c)) return RTL.test(c);
  return false;
}

function newCanvas(w, h) {
  if (typeof OffscreenCanvas !== 'undefined') return new OffscreenCanvas(w, h);
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

// A line of text drawn with the page's fonts: {width, height, ink}, width
// the printer's dots.
export function drawLine(text, { dots = 576, font = 'sans-serif', fontSize = 24, bold = false, underline = false,
                                 size = 1, align, threshold = 160 } = {}) {
  const rtl = rightToLeft(text);
  let px = fontSize * clampSize(size);
  const probe = newCanvas(1, 1).getContext('2d');
  const fontOf = (p) => (bold ? 'bold ' : '') + p + 'px ' + font;
  probe.font = fontOf(px);
  probe.direction = rtl ? 'rtl' : 'ltr';
  let m = probe.measureText(text);
  // A line wider than the paper is drawn smaller, never cut (a receipt
  // wraps its lines first, so that only a single wide character shrinks).
  for (let tries = 0; m.width > dots && px > 1 && tries < 8; tries++) {
    px = Math.max(1, Math.min(px - 1, Math.floor(px * dots / m.width)));
    probe.font = fontOf(px);
    m = probe.measureText(text);
  }
  const ascent = Math.ceil(Math.max(m.fontBoundingBoxAscent || px * 0.8, m.actualBoundingBoxAscent));
  const descent = Math.ceil(Math.max(m.fontBoundingBoxDescent || px * 0.2, m.actualBoundingBoxDescent));
  const height = Math.max(1, ascent + descent);
  const canvas = newCanvas(dots, height);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, dots, height);
  ctx.fillStyle = '#000';
  ctx.font = fontOf(px);
  ctx.direction = rtl ? 'rtl' : 'ltr';
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = align || 'start';
  const x = { left: 0, right: dots, center: dots / 2 }[align] ?? (rtl ? dots : 0);
  ctx.fillText(text, x, ascent);
  if (underline) {
    const w = Math.min(dots, m.width);
    const left = align === 'center' ? (dots - w) / 2 : (align === 'right' || (!align && rtl)) ? dots - w : 0;
    ctx.fillRect(left, ascent + 1, w, Math.max(1, Math.round(px / 12)));
  }
  const gray = grayOf(ctx.getImageData(0, 0, dots, height).data, dots, height);
  return { width: dots, height, px, ink: dither(gray, dots, height, 'threshold', threshold) };
}

// A line of text cut into pieces that each fit the paper at the font's
// size: at word ends where it can (Intl.Segmenter knows Thai and CJK), else
// between characters. Its pieces in reading order.
export function wrapLine(text, { dots = 576, font = 'sans-serif', fontSize = 24, bold = false, size = 1 } = {}) {
  const probe = newCanvas(1, 1).getContext('2d');
  probe.font = (bold ? 'bold ' : '') + fontSize * clampSize(size) + 'px ' + font;
  const fits = (t) => probe.measureText(t).width <= dots;
  if (fits(text)) return [text];
  const parts = (t, granularity) => typeof Intl.Segmenter === 'function'
    ? [...new Intl.Segmenter(undefined, { granularity }).segment(t)].map((x) => x.segment) : [...t];
  const pieces = [];
  let cur = '';
  const end = () => { if (cur.trim()) pieces.push(cur.trimEnd()); cur = ''; };
  for (const word of parts(text, 'word')) {
    if (fits(cur + word)) { cur += word; continue; }
    end();
    const w = word.trimStart(); // the space between two pieces is dropped
    if (fits(w)) { cur = w; continue; }
    for (const g of parts(w, 'grapheme')) {
      if (!fits(cur + g)) end();
      cur += g; // a character wider than the paper alone: drawLine shrinks it
    }
  }
  end();
  return pieces.length ? pieces : [text];
}

// An image source's pixels at most `maxWidth` wide: {width, height, data}.
function pixelsOf(source, maxWidth, width) {
  let w = source.naturalWidth || source.videoWidth || source.width;
  let h = source.naturalHeight || source.videoHeight || source.height;
  if (!w || !h) throw new Error('the image has no size (not loaded yet?)');
  let from = source;
  if (typeof ImageData !== 'undefined' && source instanceof ImageData) {
    from = newCanvas(w, h);
    from.getContext('2d').putImageData(source, 0, 0);
  }
  const tw = Math.max(1, Math.min(maxWidth, Math.round(width || w)));
  const th = Math.max(1, Math.round(h * tw / w));
  const c = newCanvas(tw, th);
  const ctx = c.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(from, 0, 0, tw, th);
  return { width: tw, height: th, data: ctx.getImageData(0, 0, tw, th).data };
}

// Places an image's ink on the full width, aligned.
function onFullWidth(ink, width, height, dots, align) {
  if (width === dots) return ink;
  const out = new Uint8Array(dots * height);
  const left = align === 'left' ? 0 : align === 'right' ? dots - width : Math.floor((dots - width) / 2);
  for (let y = 0; y < height; y++) out.set(ink.subarray(y * width, (y + 1) * width), y * dots + left);
  return out;
}

export class Receipt {
  constructor({ dots = 576, codePage = 'cp437', font = 'sans-serif', fontSize = 24, band = 4096 } = {}) {
    if (![576, 512, 384].includes(dots) && !(dots > 0 && dots % 8 === 0)) throw new Error('dots: 576, 512 or 384');
    if (!(Number.isFinite(band) && band >= 1)) throw new Error('band: the bytes a printer takes at once, at least 1');
    this.dots = dots;
    this.codePage = codePage;
    this.font = font;
    this.fontSize = fontSize;
    this.band = band;
    this.columns = Math.floor(dots / 12); // font A: 12 dots a character
    this.parts = [Uint8Array.from([...commands.init(), ...commands.codePage(codePageNumber(codePage))])];
    this.state = { align: 'left', bold: false, underline: false, size: 1 };
  }

  push(bytes) { this.parts.push(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes)); return this; }

  // The text modes the next text needs, only those that change.
  mode({ align = 'left', bold = false, underline = false, size = 1 }) {
    const s = this.state, out = [];
    if (s.align !== align) out.push(...commands.align(align));
    if (s.bold !== !!bold) out.push(...commands.bold(bold));
    if (s.underline !== !!underline) out.push(...commands.underline(underline));
    if (s.size !== clampSize(size)) out.push(...commands.size(size));
    this.state = { align, bold: !!bold, underline: !!underline, size: clampSize(size) };
    if (out.length) this.push(out);
  }

  text(s, options = {}) {
    // CR LF (text from a form or a Windows file) ends a line like LF.
    for (const line of String(s).split(/\r\n|[\n\r\u2028\u2029]/)) this.textLine(line, options);
    return this;
  }

  textLine(line, options) {
    const encoded = options.raster === true ? null : encodeText(line, this.codePage);
    if (encoded) {
      this.mode(options);
      return this.push(encoded).push([LF]);
    }
    if (options.raster === false) throw new Error('not in ' + this.codePage + ': ' + line);
    const how = {
      dots: this.dots, font: options.font || this.font, fontSize: options.fontSize || this.fontSize,
      bold: options.bold, underline: options.underline, size: options.size, align: options.align,
    };
    // A line wider than the paper goes on as the printer does with text: on the next line.
    for (const piece of wrapLine(line.normalize('NFC'), how)) {
      const drawn = drawLine(piece, how);
      this.push(rasterBands(drawn.ink, drawn.width, drawn.height, this.band));
    }
    return this;
  }

  line(char = '-') {
    const one = encodeText(char, this.codePage);
    if (!one || one.length === 0) throw new Error('line: ' + JSON.stringify(char) + ' is not in ' + this.codePage);
    const out = new Uint8Array(Math.max(1, Math.floor(this.columns / one.length)) * one.length);
    for (let at = 0; at < out.length; at += one.length) out.set(one, at);
    this.mode({ align: this.state.align });
    return this.push(out).push([LF]);
  }

  feed(n = 1) { return this.push(commands.feed(n)); }
  cut() { return this.push(commands.cut()); }
  drawer(pin = 0) { return this.push(commands.drawer(pin)); }

  qr(data, options = {}) {
    this.mode({ align: options.align || 'center' });
    return this.push(qrBytes(data, options)).push([LF]);
  }

  barcode(data, options = {}) {
    this.mode({ align: options.align || 'center' });
    return this.push(barcodeBytes(data, options)).push([LF]);
  }

  image(source, { dither: method = 'floyd-steinberg', width, align = 'center', threshold = 128 } = {}) {
    const p = pixelsOf(source, this.dots, width);
    const ink = dither(grayOf(p.data, p.width, p.height), p.width, p.height, method, threshold);
    return this.push(rasterBands(onFullWidth(ink, p.width, p.height, this.dots, align), this.dots, p.height, this.band));
  }

  bytes() { return concat(this.parts); }
}

// Job ids: 1 to 64 of A-Z a-z 0-9 . _ : -
const JOB_ID = /^[A-Za-z0-9._:-]{1,64}$/;
export function validJobId(id) { return typeof id === 'string' && JOB_ID.test(id); }

export function makeJobId(prefix = 'kp') {
  let random;
  if (globalThis.crypto && typeof crypto.randomUUID === 'function') {
    random = crypto.randomUUID().replace(/-/g, '');
  } else {
    // randomUUID needs a secure context; a client computer's page may not be one.
    random = [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
  }
  // The prefix gives way, never the 32 random digits that keep ids apart.
  const head = String(prefix).replace(/[^A-Za-z0-9._:-]/g, '').slice(0, 64 - 1 - random.length);
  return head ? head + '-' + random : random;
}

export function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// {printer} or {ip, port} from what a page gives.
export function targetOf(t) {
  if (typeof t === 'string') {
    const m = /^(\d{1,3}(?:\.\d{1,3}){3})(?::(\d+))?$/.exec(t);
    return m ? { ip: m[1], port: Number(m[2] || 9100) } : { printer: t };
  }
  if (t && typeof t.printer === 'string') return { printer: t.printer };
  if (t && typeof t.ip === 'string') return { ip: t.ip, port: Number(t.port || 9100) };
  throw new Error('a target is {printer: NAME} or {ip, port}');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A page's number as a whole number from lo to hi; `fallback` when it is none.
function whole(n, fallback, lo, hi) {
  return typeof n === 'number' && !Number.isNaN(n) ? Math.max(lo, Math.min(hi, Math.floor(n))) : fallback;
}

// What a job record's state means for the page.
const STATE_OUTCOME = { held: 'held', printing: 'held', printed: 'printed', sent: 'sent', unknown: 'unknown',
                        failed: 'failed', expired: 'failed', canceled: 'failed' };

export class Helper {
  constructor(url, info, fetcher = globalThis.fetch.bind(globalThis)) {
    this.url = url.replace(/\/+$/, '');
    this.info = info;
    this.fetch = fetcher;
    // A helper that says no build is an early one: /ping and plain /print.
    const modern = typeof info.build === 'string';
    this.can = { status: modern, confirm: modern, jobs: modern, events: modern };
    // How events() reconnects after its stream broke: ms, doubling.
    this.reconnect = { first: 1000, most: 30000 };
    this.later = (fn, ms) => setTimeout(fn, ms);
    this.EventSource = globalThis.EventSource;
  }

  async ping() {
    const reply = await this.fetch(this.url + '/ping');
    if (!reply.ok) throw new Error('the print helper answered with status ' + reply.status);
    return (this.info = await reply.json());
  }

  async status(target) {
    const t = targetOf(target);
    const q = t.printer !== undefined ? 'printer=' + encodeURIComponent(t.printer)
                                      : 'ip=' + encodeURIComponent(t.ip) + '&port=' + t.port;
    try {
      const reply = await this.fetch(this.url + '/status?' + q);
      const answer = await reply.json();
      if (reply.ok && ['ready', 'not-ready', 'unknown'].includes(answer.state)) {
        return { state: answer.state, reason: typeof answer.reason === 'string' ? answer.reason : '' };
      }
      return { state: 'unknown', reason: typeof answer.error === 'string' ? answer.error : 'status ' + reply.status };
    } catch (e) {
      return { state: 'unknown', reason: 'the print helper did not answer' };
    }
  }

  async print(target, bytes, { confirm = true, wait, hold = false, keep, job, retries = 4, backoff = 250,
                               timeout = 60000 } = {}) {
    const data = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
    if (data.length === 0) throw new Error('nothing to print');
    const body = { ...targetOf(target), b64: toBase64(data) };
    const kept = this.can.jobs && (hold || job !== undefined);
    if (kept) {
      body.job = job === undefined ? makeJobId() : job;
      if (!validJobId(body.job)) throw new Error('a job id is 1 to 64 of A-Z a-z 0-9 . _ : -');
      if (hold) body.hold = true;
      if (keep !== undefined) body.keep = keep;
    }
    if (this.can.confirm && (confirm || hold)) {
      body.confirm = true;
      if (wait !== undefined) body.wait = wait;
    }
    const text = JSON.stringify(body);
    // Only a request with a job id may be asked again: the helper prints it once.
    // Whatever a page passes, a print is asked at least once and at most 11
    // times, each wait and each request bounded.
    const tries = kept ? 1 + whole(retries, 4, 0, 10) : 1;
    const limit = whole(timeout, 60000, 1, 600000), pause = whole(backoff, 250, 0, 30000);
    let lost = null;
    for (let attempt = 1; attempt <= tries; attempt++) {
      // A reply that never comes, or stops halfway, is a lost reply: the
      // helper may be printing on, so only the same id may ask again.
      const stop = new AbortController();
      const timer = setTimeout(() => stop.abort(new Error('no reply within ' + limit + ' ms')), limit);
      let status, answer;
      try {
        const reply = await this.fetch(this.url + '/print', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text, signal: stop.signal });
        status = reply.status;
        answer = await reply.text();
      } catch (e) {
        lost = stop.signal.aborted ? stop.signal.reason : e;
        if (attempt < tries) await sleep(Math.min(30000, pause * 2 ** (attempt - 1)));
        continue;
      } finally {
        clearTimeout(timer);
      }
      return { ...outcomeOf(status, answer, body), job: body.job, attempts: attempt };
    }
    return { outcome: 'unknown', ok: false, sent: undefined, job: body.job, attempts: tries,
             reason: 'the print helper did not answer (' + (lost && lost.message || lost) + ')' };
  }

  async jobs() {
    const reply = await this.fetch(this.url + '/jobs');
    const answer = await reply.json();
    if (!reply.ok || !Array.isArray(answer.jobs)) throw new Error(answer.error || 'status ' + reply.status);
    return answer.jobs;
  }

  async job(id) {
    const reply = await this.fetch(this.url + '/jobs?job=' + encodeURIComponent(id));
    if (reply.status === 404) return null;
    const answer = await reply.json();
    if (!reply.ok) throw new Error(answer.error || 'status ' + reply.status);
    return answer;
  }

  async cancel(id) {
    try {
      const reply = await this.fetch(this.url + '/jobs?job=' + encodeURIComponent(id), { method: 'DELETE' });
      const answer = await reply.json().catch(() => ({}));
      if (reply.ok) return { ok: true, record: answer };
      return { ok: false, status: reply.status, error: answer.error || 'status ' + reply.status, record: answer };
    } catch (e) {
      return { ok: false, error: 'the print helper did not answer' };
    }
  }

  events(...args) {
    const onEvent = args.pop();
    if (typeof onEvent !== 'function') throw new Error('events(target..., onEvent)');
    const quiet = { close() {}, active: false };
    const Source = this.EventSource || globalThis.EventSource;
    if (!this.can.events || typeof Source !== 'function') return quiet;
    const q = new URLSearchParams();
    for (const a of args) {
      const t = targetOf(a);
      if (t.printer !== undefined) q.append('printer', t.printer);
      else q.append('net', t.ip + ':' + t.port);
    }
    const url = this.url + '/events?' + q.toString();
    const { first, most } = this.reconnect;
    let source = null, timer = null, opened = false, failures = 0;
    const handle = {
      active: true,
      close() { handle.active = false; clearTimeout(timer); if (source) source.close(); },
    };
    // The kit reconnects itself, with back-off, rather than leave it to the
    // browser: a stream that ends at once (or asks for "retry: 1") would be
    // asked again as fast as it answers, for ever.
    const open = () => {
      if (!handle.active) return;
      source = new Source(url);
      source.onopen = () => {
        const again = opened;
        opened = true;
        onEvent({ type: 'open', data: { again } });
      };
      source.onerror = () => {
        source.close();
        // Never open at all: a helper without /events (404). Quietly done.
        if (!opened) return handle.close();
        failures++;
        timer = this.later(open, Math.min(most, first * 2 ** Math.min(failures - 1, 20)));
      };
      for (const type of ['printer', 'job']) {
        source.addEventListener(type, (ev) => {
          failures = 0;
          let data;
          try { data = JSON.parse(ev.data); } catch (e) { return; }
          onEvent({ type, data });
        });
      }
    };
    open();
    return handle;
  }
}

// A /print reply as the page's outcome. Whatever answers at the helper's
// address may say anything: a reply counts only when its status and body
// agree as the helper's would; any other that may have printed is unknown.
const REPEAT_STATUS = { printed: 200, sent: 200, unknown: 200, held: 202, printing: 202,
                        failed: 502, expired: 502, canceled: 502 };
// Statuses the helper gives only when nothing of the slip went out.
const NOTHING_SENT = [400, 403, 404, 405, 409, 413, 414, 431, 500, 503, 507];

function outcomeOf(status, text, asked) {
  let a = null;
  try { a = JSON.parse(text); } catch (e) { /* not JSON */ }
  const doubt = (why) => ({ outcome: 'unknown', ok: false, status, sent: undefined,
                            reason: why + ' (status ' + status + '): it may have printed' });
  if (!a || typeof a !== 'object' || Array.isArray(a)) {
    if (status >= 400 && status < 500) {
      return { outcome: 'failed', ok: false, status, sent: undefined, reason: 'the print helper answered with status ' + status };
    }
    return doubt('the print helper\'s reply could not be read');
  }
  const reason = typeof a.reason === 'string' ? a.reason : typeof a.error === 'string' ? a.error : '';
  if (a.repeat === true) {
    const state = a.state;
    if (!Object.hasOwn(REPEAT_STATUS, state) || REPEAT_STATUS[state] !== status) return doubt('a repeat\'s reply that does not add up');
    const outcome = STATE_OUTCOME[state];
    const sent = state === 'held' || state === 'expired' || state === 'canceled' ? false
               : state === 'failed' ? (typeof a.sent === 'boolean' ? a.sent : undefined) : true;
    return { outcome, ok: outcome !== 'failed' && outcome !== 'unknown', status, repeat: true, record: a, reason, sent };
  }
  if (status === 200 && a.ok === true) {
    // A confirmed print always says its outcome; a plain one says only that it went out.
    const outcome = a.outcome === undefined ? (asked.confirm ? null : 'sent')
                  : ['printed', 'sent', 'unknown'].includes(a.outcome) ? a.outcome : null;
    if (!outcome) return doubt('an outcome the print helper does not give');
    return { outcome, ok: outcome !== 'unknown', status, reason, sent: true };
  }
  if (status === 202 && a.ok === true && a.outcome === 'held') {
    return { outcome: 'held', ok: true, status, reason, sent: false };
  }
  if (status === 502 && a.ok !== true && (a.outcome === undefined || a.outcome === 'failed')) {
    return { outcome: 'failed', ok: false, status, reason: reason || 'status 502', error: a.error,
             sent: typeof a.sent === 'boolean' ? a.sent : undefined };
  }
  if (NOTHING_SENT.includes(status) && a.ok !== true) {
    return { outcome: 'failed', ok: false, status, reason: reason || 'status ' + status, error: a.error, sent: false };
  }
  return doubt('a reply the print helper does not give');
}

// Finds the helper: resolves to a Helper, rejects when none answers.
export async function connect(url = 'http://127.0.0.1:9188', { fetch: fetcher } = {}) {
  const f = fetcher || globalThis.fetch.bind(globalThis);
  let reply;
  try {
    reply = await f(url.replace(/\/+$/, '') + '/ping');
  } catch (e) {
    throw new Error('the print helper on this computer did not answer (' + (e && e.message || e) +
                    '). Is KelmorCloud running, and is this page one of the application?');
  }
  if (!reply.ok) throw new Error('the print helper answered with status ' + reply.status);
  const info = await reply.json();
  if (!info || info.app !== 'kelmor-print') throw new Error('that is not the print helper');
  return new Helper(url, info, f);
}

export const KelmorPrint = { connect, Receipt, Helper };
export default KelmorPrint;
