// The signed-in session's token as the request layer reads it, held in memory only. The auth
// store writes it here on every change of its own state (sign-in, refresh, sign-out), and the
// API client and the event stream read it for their "Authorization" header; neither side
// imports the other.

let current: string | null = null;

// The token to send, or null when nobody is signed in.
export function currentSessionToken(): string | null {
  return current;
}

export function holdSessionToken(token: string | null): void {
  current = token;
}
