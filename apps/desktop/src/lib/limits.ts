// The server's bounds that the page shows or checks, in one place. The server holds a message
// to MESSAGE_MAX_CHARS and the client core cuts a longer received text there itself, passing
// on its `fullLength`, so the page neither counts nor cuts a received text of its own.

/** The server's bound on a message's length, in Unicode scalar values. */
export const MESSAGE_MAX_CHARS = 4000;
