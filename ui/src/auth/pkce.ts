// The pieces of the loopback sign-in that do not touch the page: random
// strings, the S256 code challenge and the authorization URL.

export const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
export const VERIFIER_LENGTH = 64;
export const STATE_LENGTH = 32;
export const SCOPE = 'openid profile email offline_access';

export type RandomBytes = (count: number) => Uint8Array;
export const cryptoRandomBytes: RandomBytes = (count) => crypto.getRandomValues(new Uint8Array(count));

// Each byte picks the alphabet's character at its value modulo 62.
export function randomString(length: number, random: RandomBytes = cryptoRandomBytes): string {
  let out = '';
  for (const byte of random(length)) out += ALPHABET[byte % ALPHABET.length];
  return out;
}

export function base64url(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// RFC 7636 S256: base64url of the SHA-256 of the verifier's bytes.
export async function codeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}

export interface AuthorizeRequest {
  tenantUrl: string;
  clientId: string;
  redirectUri: string;
  audience: string;
  state: string;
  challenge: string;
}

// The tenant's authorization page with its eight parameters in this order.
export function authorizeUrl(r: AuthorizeRequest): string {
  const params: Array<[string, string]> = [
    ['client_id', r.clientId],
    ['redirect_uri', r.redirectUri],
    ['response_type', 'code'],
    ['scope', SCOPE],
    ['audience', r.audience],
    ['state', r.state],
    ['code_challenge', r.challenge],
    ['code_challenge_method', 'S256'],
  ];
  return `${r.tenantUrl}/authorize?${params.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&')}`;
}

// Where the SDK's redirect handling looks for the pending sign-in of a client.
export const transactionKey = (clientId: string) => `a0.spajs.txs.${clientId}`;

export interface PendingTransaction {
  state: string;
  code_verifier: string;
  redirect_uri: string;
  appState: Record<string, never>;
  audience: string;
  scope: string;
}
