// Starts one of the S3 servers the tests use on 127.0.0.1 and prints its
// port once it listens; stops on SIGTERM or SIGINT.
// usage: node serve.js PACKAGE DIRECTORY [BUCKET...]
'use strict';
const [pkg, directory, ...buckets] = process.argv.slice(2);
const S3rver = require(pkg);
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  vhostBuckets: false,
  configureBuckets: buckets.map((name) => ({ name })),
});
server.run().then(
  (address) => process.stdout.write(`${address.port}\n`),
  (err) => {
    process.stderr.write(`${err.stack || err}\n`);
    process.exit(1);
  },
);
const stop = () => server.close().finally(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
