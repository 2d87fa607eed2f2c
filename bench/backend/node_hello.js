// The same answer from Node's http module, for bench/backend_load.sh: prints its port.
const http = require('http');
const body = '{"hello":"world"}';
const server = http.createServer((request, response) => {
  response.writeHead(200, {'Content-Type': 'application/json; charset=utf-8',
                           'Content-Length': Buffer.byteLength(body)});
  response.end(body);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
