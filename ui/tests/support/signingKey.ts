// One RS256 key for the stand-in identity provider of every unit test file,
// made once before the files start. Made in each file's set-up instead, beside
// a dozen busy test workers, it took from 3 s to more than 30 s. Handed to the
// files as PEM text: the harness's key objects do not cross to the workers.
import type { TestProject } from 'vitest/node';
import { newSigningKey } from '../harness/jwt.mjs';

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
  const key = newSigningKey();
  project.provide('signingKey', {
    privateKey: key.privateKey.export({ type: 'pkcs8', format: 'pem' }) as string,
    publicKey: key.publicKey.export({ type: 'spki', format: 'pem' }) as string,
    kid: key.kid,
  });
}
