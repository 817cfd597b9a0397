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

// One started process that listens on one port; stop() waits until the port is free again. A
// process started `{ cleanStop: true }` (the service) must still run at its stop and end with
// status 0 on SIGTERM within STOP_SECONDS, or stop() throws; one that hangs is killed first, so
// the next test file finds its port free.
const STOP_SECONDS = 20;

class Listener {
  constructor(port, command, args, { cleanStop = false } = {}) {
    this.port = port;
    this.command = command;
    this.args = args;
    this.cleanStop = cleanStop;
  }

  async start(seconds = 30) {
    await waitForPort(this.port, false, null, 10);
    fs.mkdirSync(path.join(REPO, 'build'), { recursive: true });
    this.logPath = path.join(REPO, 'build', `web-${this.port}.log`);
    const log = fs.openSync(this.logPath, 'w');
    this.child = spawn(this.command, this.args, { stdio: ['ignore', log, log] });
    await waitForPort(this.port, true, this.child, seconds);
    return this;
  }

  output() {
    return fs.readFileSync(this.logPath, 'utf8');
  }

  async stop() {
    if (!this.child) return;
    const name = path.basename(this.command);
    const ended = (child) => (child.exitCode !== null || child.signalCode !== null);
    const status = (child) => (child.signalCode ? `signal ${child.signalCode}` : `status ${child.exitCode}`);
    const tail = () => this.output().slice(-2000);
    if (ended(this.child)) {
      if (this.cleanStop) throw new Error(`${name} ended before its stop, ${status(this.child)}: ${tail()}`);
      return;
    }
    const exited = once(this.child, 'exit');
    this.child.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, STOP_SECONDS * 1000); });
    await Promise.race([exited, late]);
    clearTimeout(timer);
    if (!ended(this.child)) {
      this.child.kill('SIGKILL');
      await exited;
      await waitForPort(this.port, false, null, 10);
      throw new Error(`${name} did not end within ${STOP_SECONDS} s of SIGTERM: ${tail()}`);
    }
    await waitForPort(this.port, false, null, 10);
    if (this.cleanStop && (this.child.exitCode !== 0)) {
      throw new Error(`SIGTERM ended ${name} with ${status(this.child)}: ${tail()}`);
    }
  }
}

export function database() {
  const binary = execFileSync(path.join(REPO, 'scripts/jongodb.sh'), ['install'], { encoding: 'utf8' }).trim();
  return new Listener(27017, binary, ['--host=127.0.0.1', '--port=27017']);
}

export function service() {
  const binary = process.env.SERVICE_BINARY || path.join(REPO, 'build/plain/src/product-catalog-server');
  return new Listener(8080, binary, [], { cleanStop: true });
}

export function staticPages() {
  return new Listener(8090, '/usr/bin/python3',
                      ['-m', 'http.server', '8090', '--bind', '127.0.0.1', '--directory', path.join(REPO, 'web')]);
}
