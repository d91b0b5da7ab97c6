import { describe, expect, it } from 'vitest';
import {
  ALPHABET, authorizeUrl, base64url, codeChallenge, randomString, STATE_LENGTH, transactionKey, VERIFIER_LENGTH,
} from '../../src/auth/pkce';

describe('PKCE pieces of the loopback sign-in', () => {
  it('computes the S256 challenge of the RFC 7636 example', async () => {
    expect(await codeChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });

  it.each([
    [[0, 25, 26, 51, 52, 61], 'AZaz09'],
    [[62, 123, 124, 255], 'A9AH'],
    [[], ''],
  ])('maps bytes %j to the alphabet modulo 62', (bytes, expected) => {
    expect(randomString(bytes.length, () => Uint8Array.from(bytes))).toBe(expected);
  });

  it('draws verifiers and states from the crypto source, over the alphabet only', async () => {
    const seen = new Set<string>();
    for (let i = 0; i < 50; i++) {
      const verifier = randomString(VERIFIER_LENGTH);
      const state = randomString(STATE_LENGTH);
      expect(verifier).toMatch(/^[A-Za-z0-9]{64}$/);
      expect(state).toMatch(/^[A-Za-z0-9]{32}$/);
      seen.add(verifier);
      expect(await codeChallenge(verifier)).toMatch(/^[A-Za-z0-9_-]{43}$/);
    }
    expect(seen.size).toBe(50);
    expect(ALPHABET).toHaveLength(62);
  });

  it('encodes base64url without padding', () => {
    expect(base64url(Uint8Array.from([0xfb, 0xff]))).toBe('-_8');
    expect(base64url(Uint8Array.from([0xff, 0xfe, 0xfd]))).toBe('__79');
  });

  it('builds the authorization URL with its eight parameters in order, each encoded', () => {
    const url = authorizeUrl({
      tenantUrl: 'https://tenant.example',
      clientId: 'client id&1',
      redirectUri: 'http://localhost:18765/callback',
      audience: 'https://api.example/a?b',
      state: 'S',
      challenge: 'C-_',
    });
    expect(url).toBe(
      'https://tenant.example/authorize?client_id=client%20id%261' +
        '&redirect_uri=http%3A%2F%2Flocalhost%3A18765%2Fcallback&response_type=code' +
        '&scope=openid%20profile%20email%20offline_access&audience=https%3A%2F%2Fapi.example%2Fa%3Fb' +
        '&state=S&code_challenge=C-_&code_challenge_method=S256',
    );
    expect(transactionKey('abc')).toBe('a0.spajs.txs.abc');
  });
});
