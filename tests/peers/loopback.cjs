// Preloaded into the reference servers the tests start: every TCP server of the process listens
// on 127.0.0.1 only, whatever address the server asked for, and reports the port it got on
// standard error ("loopback: listening on 127.0.0.1:PORT"), so that a test can start the server
// on port 0 and learn the real one.
const net = require('net');
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  this.once('listening', () => {
    const address = this.address();
    if (address && typeof address === 'object') {
      process.stderr.write(`loopback: listening on 127.0.0.1:${address.port}\n`);
    }
  });
  const first = args[0];
  if (typeof first === 'number' || (typeof first === 'string' && /^\d+$/.test(first))) {
    const callback = args.find((a) => typeof a === 'function');
    return callback ? listen.call(this, Number(first), '127.0.0.1', callback)
                    : listen.call(this, Number(first), '127.0.0.1');
  }
  if (first && typeof first === 'object' && first.path === undefined) {
    args[0] = { ...first, host: '127.0.0.1' };
  }
  return listen.apply(this, args);
};
