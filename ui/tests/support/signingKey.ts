// One RS256 key for the stand-in identity provider of every unit test file,
// made once before the files start. Made in each file's set-up instead, beside
// a dozen busy test workers, it took from 3 s to more than 30 s.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import type { TestProject } from 'vitest/node';

export interface SigningKey {
  privateKey: string;
  publicKey: string;
  kid: string;
}

declare module 'vitest' {
  export interface ProvidedContext {
    signingKey: SigningKey;
  }
}

export default function setup(project: TestProject) {
  const { privateKey, publicKey } = generateKeyPairSync('rsa', {
    modulusLength: 2048,
    publicKeyEncoding: { type: 'spki', format: 'pem' },
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
  });
  project.provide('signingKey', { privateKey, publicKey, kid: randomBytes(8).toString('hex') });
}
