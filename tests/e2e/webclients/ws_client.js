// A web player on Node's ws (Debian's node-ws): the same scenario and
// output line as ws_client.py.
'use strict';
module.paths.push('/usr/share/nodejs');
const WebSocket = require('ws');

const [url, frames, request, talk] = process.argv.slice(2);
function fnv1a(bytes) {
  let h = 2166136261;
  for (const b of bytes) h = Math.imul(h ^ b, 16777619) >>> 0;
  return `${bytes.length}:${h.toString(16).padStart(8, '0')}`;
}

const replies = [];
const binary = [];
const ws = new WebSocket(url);
const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 30000);

ws.on('open', () => ws.send(request));
ws.on('message', (data, isBinary) => {
  if (!isBinary) {
    const code = JSON.parse(data.toString('utf8')).data.msgBody.code;
    replies.push(String(code));
    if (code === 1001) ws.send(Buffer.from(talk, 'hex'));
    return;
  }
  binary.push(fnv1a(Buffer.from(data)));
  if (binary.length === Number(frames)) {
    console.log(`RESULT replies=${replies.join(',')} binary=${binary.join(',')}`);
    clearTimeout(timer);
    ws.close(1000);
  }
});
ws.on('close', () => process.exit(0));
ws.on('error', (error) => { console.log(`ERROR ${error.message}`); process.exit(1); });
