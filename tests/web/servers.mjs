// The processes the browser tests run against, on their real ports: the database stand-in on
// 127.0.0.1:27017, the service on 8080 and a static server for web/ on 8090 (another origin than
// the service, so the browser makes real cross-origin calls with pre-flights).
import { spawn, execFileSync } from 'node:child_process';
import { createConnection } from 'node:net';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import fs from 'node:fs';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const SERVICE = 'http://localhost:8080';
export const PAGE = 'http://127.0.0.1:8090/';

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = createConnection({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function waitForPort(port, open, child, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (child && child.exitCode !== null) throw new Error(`${child.spawnfile} exited with ${child.exitCode}`);
    if (await portOpen(port) === open) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`port ${port} did not ${open ? 'open' : 'close'} within ${seconds} s`);
}

// One started process that listens on one port; stop() waits until the port is free again.
class Listener {
  constructor(port, command, args, options = {}) {
    this.port = port;
    this.command = command;
    this.args = args;
    this.options = options;
  }

  async start(seconds = 30) {
    await waitForPort(this.port, false, null, 10);
    fs.mkdirSync(path.join(REPO, 'build'), { recursive: true });
    this.logPath = path.join(REPO, 'build', `web-${this.port}.log`);
    const log = fs.openSync(this.logPath, 'w');
    this.child = spawn(this.command, this.args, { stdio: ['ignore', log, log], ...this.options });
    await waitForPort(this.port, true, this.child, seconds);
    return this;
  }

  output() {
    return fs.readFileSync(this.logPath, 'utf8');
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = once(this.child, 'exit');
    this.child.kill('SIGTERM');
    await exited;
    await waitForPort(this.port, false, null, 10);
  }
}

export function database() {
  const binary = execFileSync(path.join(REPO, 'scripts/jongodb.sh'), ['install'], { encoding: 'utf8' }).trim();
  return new Listener(27017, binary, ['--host=127.0.0.1', '--port=27017']);
}

export function service() {
  const binary = process.env.SERVICE_BINARY || path.join(REPO, 'build/plain/src/product-catalog-server');
  return new Listener(8080, binary, []);
}

export function staticPages() {
  return new Listener(8090, '/usr/bin/python3',
                      ['-m', 'http.server', '8090', '--bind', '127.0.0.1', '--directory', path.join(REPO, 'web')]);
}
