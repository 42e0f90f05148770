<?php
// A small stand-in for the KelmorMabu application, for trying the launcher
// out: the login page, the identity reply that client computers look for, and
// a printer test page that prints through the print helper.
$path = parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH);

if ($path === '/ping') {
    header('Content-Type: application/json');
    echo json_encode([
        'app' => 'kelmor-cloud',
        'desktop' => getenv('KELMOR_DESKTOP') === '1',
        'name' => gethostname() ?: 'KelmorMabu',
    ]);
    return true;
}

if ($path === '/login' || $path === '/') {
    header('Content-Type: text/html; charset=utf-8');
    $home = htmlspecialchars(getenv('KELMOR_HOME') ?: '?', ENT_QUOTES);
    echo "<!doctype html><title>KelmorMabu</title><h1>KelmorMabu</h1>";
    echo "<p>Sample application served from <code>$home</code>.</p>";
    return true;
}

if ($path === '/print-test') {
    header('Content-Type: text/html; charset=utf-8');
    header('Cache-Control: no-store');
    readfile(__DIR__ . '/print-test.html');
    return true;
}

if ($path === '/receipt-demo') {
    header('Content-Type: text/html; charset=utf-8');
    header('Cache-Control: no-store');
    readfile(__DIR__ . '/receipt-demo.html');
    return true;
}

// The page kit, served like any of the application's scripts: beside this
// file in an install, from the source tree's web/ when run from there.
if ($path === '/kelmor-print.js') {
    $kit = is_file(__DIR__ . '/kelmor-print.js') ? __DIR__ . '/kelmor-print.js' : __DIR__ . '/../../web/kelmor-print.js';
    header('Content-Type: text/javascript; charset=utf-8');
    header('Cache-Control: no-cache');
    readfile($kit);
    return true;
}

http_response_code(404);
echo "not found\n";
return true;
