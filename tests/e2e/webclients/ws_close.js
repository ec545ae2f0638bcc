// A web player on Node's ws (Debian's node-ws). With a pause of 0 it sends
// one request and reads until the service closes the connection. With a
// pause of N ms it stops reading at its first binary frame, reads again
// after N ms and closes with 1000. Either way it prints the replies, the
// number of binary frames and the close code it got:
//   RESULT replies=<codes> binary=<count> closed=<code>
'use strict';
module.paths.push('/usr/share/nodejs');
const WebSocket = require('ws');

const [url, request, pause] = process.argv.slice(2);
const replies = [];
let binary = 0;
let paused = false;
const ws = new WebSocket(url, { maxPayload: 0 });
const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 30000);

ws.on('open', () => ws.send(request));
ws.on('message', (data, isBinary) => {
  if (!isBinary) {
    replies.push(String(JSON.parse(data.toString('utf8')).data.msgBody.code));
    return;
  }
  binary += 1;
  if (Number(pause) > 0 && !paused) {
    paused = true;
    ws._socket.pause();
    setTimeout(() => { ws._socket.resume(); ws.close(1000); }, Number(pause));
  }
});
ws.on('close', (code) => {
  console.log(`RESULT replies=${replies.join(',')} binary=${binary} closed=${code}`);
  clearTimeout(timer);
  process.exit(0);
});
ws.on('error', (error) => { console.log(`ERROR ${error.message}`); });
