// Sends one error item with the service's Node.js SDK and prints what its callback got, as
// one line of JSON: {"err": text or null, "data": the result}.
//   node rollbar_node.js <the SDK's module directory> <item endpoint>
const Rollbar = require(process.argv[2]);
const rollbar = new Rollbar({
  accessToken: 'client-placeholder-token-0123456789',
  endpoint: process.argv[3],
  captureUncaught: false,
  captureUnhandledRejections: false,
});
rollbar.error('store and forward', (err, data) => {
  console.log(JSON.stringify({err: err ? String(err) : null, data: data === undefined ? null : data}));
  process.exit(0);
});
setTimeout(() => {
  console.log('no callback');
  process.exit(2);
}, 20000);
