// A token supply that failed: the access token had run out and the sign-in
// could not get a new one from the identity provider. Its text names the
// sign-in and the provider, never the back-end: the request that needed the
// token was never sent, and "Load failed" or "Network Error" would send the
// operator looking at the wrong service.

const RENEWAL = 'The sign-in could not be renewed: ';
export const RENEWAL_UNREACHABLE = `${RENEWAL}the identity provider could not be reached.`;
export const RENEWAL_REFUSED = `${RENEWAL}the identity provider refused it.`;
export const RENEWAL_NOTHING_STORED = `${RENEWAL}this window holds no renewal for it.`;

// The SDK raises its own error, with the provider's `error` code, for an
// answer it was given; everything else (the fetch's own failure, the
// fetch's time-out) means no answer came, and so does the SDK's own
// "timeout", which it gives when its wait ran out.
function providerAnswer(error: unknown): { code: string; description: string } | null {
  if (typeof error !== 'object' || error === null) return null;
  const { error: code, error_description: description } = error as { error?: unknown; error_description?: unknown };
  if (typeof code !== 'string' || code === '' || code === 'timeout') return null;
  return { code, description: typeof description === 'string' ? description.trim() : '' };
}

export function renewalFailure(error: unknown): Error {
  const answer = providerAnswer(error);
  let text = RENEWAL_UNREACHABLE;
  if (answer?.code === 'missing_refresh_token') text = RENEWAL_NOTHING_STORED;
  else if (answer) text = answer.description ? `${RENEWAL}the identity provider refused it: ${answer.description}` : RENEWAL_REFUSED;
  return new Error(text, { cause: error });
}

// True for the text of `renewalFailure`, wherever it was carried as text.
export const isRenewalFailure = (text: string) => text.startsWith(RENEWAL);
