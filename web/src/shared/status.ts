import { Code, ConnectError } from "@connectrpc/connect";

/**
 * What a person sees for a failed call: the status message as the server
 * sent it, or the status code's name when the message is empty.
 */
export function failureText(e: unknown): string {
  if (e instanceof ConnectError) return e.rawMessage || Code[e.code];
  return e instanceof Error ? e.message : String(e);
}
