// What the token supply says when the SDK could not renew the access token,
// for each error the SDK raises.
import { GenericError, MissingRefreshTokenError, TimeoutError } from '@auth0/auth0-spa-js';
import { describe, expect, it } from 'vitest';
import { isRenewalFailure, renewalFailure, RENEWAL_NOTHING_STORED, RENEWAL_REFUSED, RENEWAL_UNREACHABLE } from '../../src/auth/renewal';

describe('renewalFailure', () => {
  it.each([
    ['a fetch the network failed (Chromium)', new TypeError('Failed to fetch'), RENEWAL_UNREACHABLE],
    ['a fetch the network failed (WebKit)', new TypeError('Load failed'), RENEWAL_UNREACHABLE],
    ["the fetch's time-out", new Error("Timeout when executing 'fetch'"), RENEWAL_UNREACHABLE],
    ["the SDK's own wait running out", new TimeoutError(), RENEWAL_UNREACHABLE],
    ['a thrown text', 'offline', RENEWAL_UNREACHABLE],
    ['a refused refresh token', new GenericError('invalid_grant', 'Unknown or invalid refresh token.'),
      'The sign-in could not be renewed: the identity provider refused it: Unknown or invalid refresh token.'],
    ['a refusal without a description', new GenericError('access_denied', ''), RENEWAL_REFUSED],
    ['no refresh token stored', new MissingRefreshTokenError('https://vantry.local/api', 'openid'), RENEWAL_NOTHING_STORED],
  ])('%s', (_, error, text) => {
    const failure = renewalFailure(error);
    expect(failure.message).toBe(text);
    expect(failure.cause).toBe(error);
    expect(isRenewalFailure(failure.message)).toBe(true);
  });

  it.each(['Network Error', 'timeout of 15000ms exceeded', 'storage offline', 'Request failed with status code 401'])(
    'leaves the back-end client text %j its own',
    (text) => expect(isRenewalFailure(text)).toBe(false),
  );
});
