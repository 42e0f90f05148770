<?php
// A network printer for the demo: listens on ADDRESS:PORT and writes the
// bytes of each connection to FOLDER/job-N.bin (renamed into place once the
// connection has ended, so that a reader never sees half a job).
//   php tools/print-sink.php ADDRESS PORT FOLDER
[$self, $address, $port, $folder] = $argv + [null, null, null, null];
if ($folder === null) {
    fwrite(STDERR, "usage: php print-sink.php ADDRESS PORT FOLDER\n");
    exit(2);
}
$server = @stream_socket_server("tcp://$address:$port", $errno, $errstr);
if (!$server) {
    fwrite(STDERR, "print-sink: cannot listen on $address:$port: $errstr\n");
    exit(1);
}
@mkdir($folder, 0755, true);
for ($n = 1; ; ) {
    $c = @stream_socket_accept($server, -1);
    if (!$c) continue;
    $tmp = "$folder/.job-$n";
    $out = fopen($tmp, 'wb');
    stream_set_timeout($c, 30);
    while (!feof($c)) {
        $chunk = fread($c, 65536);
        if ($chunk === false || ($chunk === '' && stream_get_meta_data($c)['timed_out'])) break;
        fwrite($out, $chunk);
    }
    fclose($out);
    fclose($c);
    rename($tmp, "$folder/job-$n.bin");
    $n++;
}
