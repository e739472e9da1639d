import { Code, ConnectError, type Interceptor } from "@connectrpc/connect";

const KEY_KEY = "zarbo.controller.key";

/**
 * Keeps a key handed over in the address's fragment (`#key=KEY`, as the
 * launcher prints it: browsers never send a fragment to the server) like a
 * typed one, and takes it out of the address bar and the page's history
 * entry, so it is neither shown nor shared with a copied address.
 */
export function takeKeyFromAddress(): void {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const key = fragment.get("key");
  if (key === null) return;
  if (key) localStorage.setItem(KEY_KEY, key);
  fragment.delete("key");
  const url = new URL(location.href);
  url.hash = fragment.toString();
  history.replaceState(history.state, "", url);
}

// One question at a time, however many calls were refused together.
let asking: Promise<string | null> | undefined;

function askForKey(): Promise<string | null> {
  asking ??= Promise.resolve()
    .then(() => {
      const key = prompt("This server asks for its controller key:");
      if (key) localStorage.setItem(KEY_KEY, key);
      return key;
    })
    .finally(() => (asking = undefined));
  return asking;
}

/**
 * Sends the controller key kept in local storage as `authorization: Bearer`.
 * When the server refuses a call for want of the right key, asks once,
 * keeps the answer and repeats a unary call with it; a stream picks the
 * key up when it is opened again.
 */
export function controllerKey(): Interceptor {
  return (next) => async (req) => {
    const key = localStorage.getItem(KEY_KEY);
    if (key) req.header.set("authorization", `Bearer ${key}`);
    try {
      return await next(req);
    } catch (e) {
      if (ConnectError.from(e).code !== Code.Unauthenticated) throw e;
      const fresh = await askForKey();
      if (!fresh || fresh === key || req.stream) throw e;
      req.header.set("authorization", `Bearer ${fresh}`);
      return await next(req);
    }
  };
}
