// Node.js built-in clients against the server: node node_clients.mjs CHECK.
// Both fetch (undici) and the http module parse strictly: any framing fault
// becomes an exception, and the script exits non-zero with the reason.
import http from 'node:http';

const GREETING = 'hello from GO!!!\n';

function expect(what, got, want) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
}

async function fetchGet(url) {
  const resp = await fetch(url, { signal: AbortSignal.timeout(30000) });
  expect('status', resp.status, 200);
  expect('content-type', resp.headers.get('content-type'), 'text/plain; charset=utf-8');
  expect('body', await resp.text(), GREETING);
  return resp;
}

// fetch follows the 301 of //hello; the final URL is /hello.
async function fetchRedirect() {
  const resp = await fetchGet('http://127.0.0.1:8090//hello');
  expect('redirected', resp.redirected, true);
  expect('final url', resp.url, 'http://127.0.0.1:8090/hello');
}

function get(agent, host, path) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host, port: 8090, path, agent, timeout: 30000 }, (res) => {
      let body = '';
      res.setEncoding('latin1');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ res, body, reused: req.reusedSocket, socket: req.socket }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// Two requests through a keep-alive agent with one socket: the second reuses it.
async function httpKeepAlive(host) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const first = await get(agent, host, '/hello');
  const second = await get(agent, host, '/hello');
  for (const [name, r] of [['first', first], ['second', second]]) {
    expect(`${name} status`, r.res.statusCode, 200);
    expect(`${name} version`, r.res.httpVersion, '1.1');
    expect(`${name} content-length`, r.res.headers['content-length'], '17');
    expect(`${name} body`, r.body, GREETING);
  }
  expect('first reused a socket', first.reused, false);
  expect('second reused the socket', second.reused, true);
  expect('same socket', second.socket, first.socket);
  agent.destroy();
}

const checks = {
  'fetch-v4': () => fetchGet('http://127.0.0.1:8090/hello'),
  'fetch-v6': () => fetchGet('http://[::1]:8090/hello'),
  'fetch-redirect': fetchRedirect,
  'http-keepalive-v4': () => httpKeepAlive('127.0.0.1'),
  'http-keepalive-v6': () => httpKeepAlive('::1'),
};

checks[process.argv[2]]().catch((err) => {
  console.error(err.stack || String(err));
  process.exit(1);
});
