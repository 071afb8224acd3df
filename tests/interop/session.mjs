// One whole relay session between two members, driven by Node's `ws` package.
//
// A sharing member and a using member register in a fresh group; the sharing member hears the
// join, sends its device list, is asked for a device and grants it; tunnel frames of up to
// 1 MiB go each way and are compared byte for byte; long rebuilt requests, a fragmented
// message and a ping frame go through; the using member releases the device, the released
// notice fans out, and both leave: the using member with close code 1000 (which the
// relay must not log) and the sharing member with 4000 (which it must log).
//
//   node session.mjs --url ws://127.0.0.1:PORT/ws --log relay.log [--log ...]
//                    [--cafile ca.pem] [--origin https://host:port] [--shard]
//
// `ws` is found through NODE_PATH. Exits 0 when every check passed.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');

const TIMEOUT_MS = 10000;  // for any one expected event
// Frame sizes in each direction, tunnel id included: an empty payload, small, more than one
// 64 KiB read, and exactly the relay's 1 MiB message limit.
const FRAME_SIZES = [16, 1000, 65536 + 16, 1048576];

function parseArgs(argv) {
  const args = { log: [], shard: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--shard') args.shard = true;
    else if (a === '--log') args.log.push(argv[++i]);
    else if (['--url', '--cafile', '--origin'].includes(a)) args[a.slice(2)] = argv[++i];
    else throw new Error(`unknown argument ${a}`);
  }
  if (!args.url || args.log.length === 0) throw new Error('--url and --log are required');
  return args;
}

function check(cond, what) {
  if (!cond) throw new Error(what);
}

// The sharding token: a digest of the group key, so that the key never appears in a URL.
function groupToken(key) {
  return createHash('sha256').update(key).digest('hex').slice(0, 16);
}

// A connection whose messages queue up until they are awaited.
class Member {
  static open(args, key) {
    const url = args.url + (args.shard ? `?g=${groupToken(key)}` : '');
    const opts = { maxPayload: 1 << 20, handshakeTimeout: TIMEOUT_MS };
    if (args.cafile) opts.ca = readFileSync(args.cafile);
    if (args.origin) opts.origin = args.origin;
    const m = new Member(new WebSocket(url, opts));
    return new Promise((resolve, reject) => {
      m.ws.once('open', () => resolve(m));
      m.ws.once('error', reject);
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }));
    });
    ws.on('message', (data, isBinary) => {
      const msg = { data: Buffer.from(data), isBinary };
      const w = this.waiters.shift();
      if (w) w(msg);
      else this.queue.push(msg);
    });
  }

  next(what) {
    if (this.queue.length > 0) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)),
                               TIMEOUT_MS);
      this.waiters.push((msg) => {
        clearTimeout(timer);
        resolve(msg);
      });
    });
  }

  send(data) {
    return new Promise((resolve, reject) => {
      this.ws.send(data, (err) => (err ? reject(err) : resolve()));
    });
  }

  async expectText(want, what) {
    const msg = await this.next(what);
    check(!msg.isBinary, `${what}: got a binary message`);
    const got = msg.data.toString('utf8');
    check(got === want, `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }

  // A JSON "ping" answered by "pong": everything sent before has been handled by the relay.
  async sync(what) {
    await this.send('{"type":"ping"}');
    await this.expectText('{"type":"pong"}\n', `${what}: pong`);
  }
}

function readLogs(paths) {
  return paths.flatMap((p) => readFileSync(p, 'utf8').split('\n'));
}

async function waitForLog(paths, predicate, what) {
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    const line = readLogs(paths).find(predicate);
    if (line !== undefined) return line;
    if (Date.now() > deadline) throw new Error(`no log line for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function session(args) {
  const run = randomBytes(4).toString('hex');
  const key = randomBytes(16).toString('hex');
  const shareId = `node-share-${run}`;
  const useId = `node-use-${run}`;
  const tunnel = randomBytes(8).toString('hex');  // 16 ASCII bytes

  const share = await Member.open(args, key);
  check(share.ws.extensions === '', `the relay accepted an extension: ${share.ws.extensions}`);
  await share.send(JSON.stringify({ type: 'register', hash: key, mode: 'share',
                                    client_id: shareId, name: 'Node share' }));
  await share.sync('registration of share');
  const use = await Member.open(args, key);
  await use.send(JSON.stringify({ type: 'register', hash: key, mode: 'use', client_id: useId,
                                  name: 'Node \u00fcse \t<tab>' }));
  await use.sync('registration of use');
  const joined = `{"type":"client_joined","client_id":"${useId}","mode":"use",` +
                 '"name":"Node \u00fcse \\t\\u003ctab\\u003e"}\n';
  await share.expectText(joined, 'join notice');
  check(JSON.parse(joined).name === 'Node \u00fcse \t<tab>', 'join notice name');

  const deviceList = '{"type":"device_list","devices":[{"bus_id":"2-1","dev_id":1,' +
                     '"speed":2}],"note":"\u00e9\u4e2d"}';
  await share.send(deviceList);
  await use.expectText(deviceList, 'device list');

  // Long requests: the relay writes a rebuilt message above 64 KiB in 64 KiB frames, and one
  // above 128 KiB as one unfinished frame and an empty last one; each arrives whole.
  for (const n of [100000, 300000]) {
    const rid = 'r'.repeat(n);
    await use.send(JSON.stringify({ type: 'request_device', target_client: shareId,
                                    bus_id: '2-1', request_id: rid }));
    await share.expectText(`{"bus_id":"2-1","from_client":"${useId}","request_id":"${rid}",` +
                           `"target_client":"${shareId}","type":"request_device"}\n`,
                           `relayed request of ${n} bytes`);
  }

  await use.send(JSON.stringify({ type: 'request_device', target_client: shareId,
                                  bus_id: '2-1' }));
  await share.expectText(`{"bus_id":"2-1","from_client":"${useId}","request_id":"",` +
                         `"target_client":"${shareId}","type":"request_device"}\n`,
                         'relayed request');

  const grant = JSON.stringify({ type: 'device_granted', target_client: useId, bus_id: '2-1',
                                 tunnel_id: tunnel, request_id: '', dev_id: 4294967295,
                                 speed: 0 });
  await share.send(grant);
  await use.expectText(grant, 'grant');
  await waitForLog(args.log, (l) => l.includes(
      `[hub] tunnel created: ${tunnel} (share=${shareId}, use=${useId}, device=2-1)`),
                   'tunnel created');

  // Tunnel frames both ways at once, each compared byte for byte and in order.
  async function stream(src, dst, direction) {
    const frames = FRAME_SIZES.map((n) => Buffer.concat([Buffer.from(tunnel),
                                                         randomBytes(n - 16)]));
    const sending = Promise.all(frames.map((f) => src.send(f)));
    for (let i = 0; i < frames.length; i++) {
      const msg = await dst.next(`${direction} frame ${i}`);
      check(msg.isBinary, `${direction} frame ${i}: got a text message`);
      check(msg.data.equals(frames[i]),
            `${direction} frame ${i}: ${msg.data.length} bytes differ from the ` +
            `${frames[i].length} sent`);
    }
    await sending;
  }
  await Promise.all([stream(use, share, 'use->share'), stream(share, use, 'share->use')]);

  await use.send(JSON.stringify({ type: 'release_device', target_client: shareId,
                                  bus_id: '2-1' }));
  await share.expectText(`{"bus_id":"2-1","from_client":"${useId}",` +
                         `"target_client":"${shareId}","type":"release_device"}\n`,
                         'relayed release');
  await waitForLog(args.log, (l) => l.includes(`[hub] tunnel closed: ${tunnel}`),
                   'tunnel closed');
  // A frame on the released tunnel goes nowhere: the sharing member's next message after
  // the user's frame has been handled is its own pong.
  await use.send(Buffer.concat([Buffer.from(tunnel), Buffer.from('late')]));
  await use.sync('after the late frame');
  await share.sync('no frame after release');

  // Sent in two fragments, it reaches the user as one message.
  const released = '{"type":"device_released","bus_id":"2-1"}';
  share.ws.send(released.slice(0, 9), { fin: false });
  share.ws.send(released.slice(9), { fin: true });
  await use.expectText(released, 'released notice');

  // A WebSocket ping is answered with a pong carrying the same payload.
  const pong = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no pong for a ping frame')), TIMEOUT_MS);
    share.ws.once('pong', (data) => {
      clearTimeout(timer);
      resolve(data.toString());
    });
  });
  share.ws.ping('are you there');
  check((await pong) === 'are you there', 'pong payload');

  // Close 1000: answered with 1000, the departure announced, and no log line for it.
  use.ws.close(1000);
  const useClose = await use.closed;
  check(useClose.code === 1000, `close 1000 answered with ${useClose.code}`);
  await share.expectText(`{"type":"client_left","client_id":"${useId}"}\n`, 'departure');
  await waitForLog(args.log, (l) => l.includes(`[hub] client unregistered: id=${useId} `),
                   '1000 leave');
  const stray = readLogs(args.log).filter((l) => l.includes(`read error from ${useId}`));
  check(stray.length === 0, `close 1000 was logged: ${stray}`);

  // Close 4000 with a reason: answered with 4000 and logged with code and reason.
  share.ws.close(4000, 'done here');
  const shareClose = await share.closed;
  check(shareClose.code === 4000, `close 4000 answered with ${shareClose.code}`);
  await waitForLog(args.log, (l) => l.endsWith(
      `[relay] read error from ${shareId}: websocket: close 4000: done here`), '4000 close');
}

const args = parseArgs(process.argv.slice(2));
const version = require('ws/package.json').version;
session(args).then(
    () => {
      console.error(`node ws ${version} session: ok (${args.url})`);
      process.exit(0);
    },
    (err) => {
      console.error(`node ws session: FAILED: ${err.message}`);
      process.exit(1);
    });
