'use strict';
// The demo script's start: a port that is taken or wrong stops it at once,
// with a message that says what to do, and a non-zero exit.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');

const SCRIPT = path.resolve(__dirname, '..', '..', 'scripts', 'run-demo.sh');

/** Runs the demo script with the port; resolves with its exit code and standard error. */
function run_demo(port) {
  return new Promise((resolve) => {
    const child = spawn('bash', [SCRIPT], {
      env: Object.assign({}, process.env, { KESTROVA_DEMO_PORT: String(port), DISPLAY: '' }),
      stdio: ['ignore', 'ignore', 'pipe']
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    // It must stop long before it could build anything; end it if not.
    const timer = setTimeout(() => child.kill('SIGTERM'), 30000);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stderr });
    });
  });
}

describe('demo script', () => {
  it('stops with a clear message when its port is taken, before building anything', async () => {
    const holder = net.createServer((socket) => socket.end());
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    try {
      const { port } = holder.address();
      const result = await run_demo(port);
      assert.equal(result.code, 1, result.stderr);
      assert.match(result.stderr, new RegExp(`port ${port} on 127\\.0\\.0\\.1 is already in use`));
      assert.match(result.stderr, /pick another port: KESTROVA_DEMO_PORT=\d+ bash scripts\/run-demo\.sh/);
      assert.doesNotMatch(result.stderr, /Building/);
    } finally {
      await new Promise((resolve) => holder.close(resolve));
    }
  });

  it('refuses a port that is not a port number', async () => {
    for (const port of ['0', '70000', 'eighty']) {
      const result = await run_demo(port);
      assert.equal(result.code, 1, port);
      assert.match(result.stderr, /KESTROVA_DEMO_PORT must be a port number from 1 to 65535/, port);
    }
  });
});
