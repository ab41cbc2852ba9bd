// A real OpenID provider for the single sign-on tests, on 127.0.0.1 only.
//
//   node provider.mjs SETUP.json
//
// SETUP.json gives the signing keys (PEM private keys, each with its kid),
// the clients and the accounts:
//   {"keys": [{"kid": "rsa-1", "pem": "-----BEGIN PRIVATE KEY-----..."}],
//    "clients": [{"client_id": "...", "client_secret": "...", "redirect_uris": [...],
//                 "id_token_signed_response_alg": "ES256", ...}],
//    "accounts": {"alice": {"email": "...", "email_verified": true, "groups": [...]}}}
//
// The development sign-in pages take any login whose name is a key of
// "accounts" (the password is not checked) and then ask for consent. When
// it listens, one line "listening http://127.0.0.1:PORT" goes to standard
// output; the issuer is that address.
import { createPrivateKey } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';

import Provider from 'oidc-provider';

// Standard output carries only the "listening" line; the test stops reading
// it after that line, so everything else goes to standard error.
console.log = console.error;
console.info = console.error;

const setup = JSON.parse(readFileSync(process.argv[2], 'utf8'));

const keys = setup.keys.map(({ kid, pem, alg }) => {
  const jwk = createPrivateKey(pem).export({ format: 'jwk' });
  return { ...jwk, kid, use: 'sig', ...(alg ? { alg } : {}) };
});

const accounts = setup.accounts || {};

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: setup.clients,
    jwks: { keys },
    cookies: { keys: ['quillbrace-test-cookie-key'] },
    claims: {
      openid: ['sub'],
      profile: ['name', 'preferred_username'],
      email: ['email', 'email_verified'],
      groups: ['groups'],
    },
    scopes: ['openid', 'profile', 'email', 'groups', 'offline_access'],
    // The agent reads the person's claims from the ID token only.
    conformIdTokenClaims: false,
    features: {
      devInteractions: { enabled: true },
      rpInitiatedLogout: { enabled: true },
    },
    async findAccount(ctx, id) {
      if (!Object.hasOwn(accounts, id)) return undefined;
      return {
        accountId: id,
        async claims() {
          return { ...accounts[id], sub: id };
        },
      };
    },
  });
  provider.on('server_error', (ctx, err) => console.error('server_error', err));
  server.on('request', provider.callback());
  process.stdout.write(`listening ${issuer}\n`);
});

process.on('SIGTERM', () => process.exit(0));
