import type { Interceptor, Transport } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";

/** The gRPC port: the page's `?port=` if it names one, else 9000. */
export function grpcPort(search: string = location.search): number {
  const text = new URLSearchParams(search).get("port");
  const port = text === null ? NaN : Number(text);
  return Number.isInteger(port) && port > 0 && port < 65536 ? port : 9000;
}

/**
 * gRPC-Web to the page's own host on the gRPC port. Interceptors see every
 * call, e.g. to add credentials to its metadata.
 */
export function makeTransport(interceptors: Interceptor[] = []): Transport {
  return createGrpcWebTransport({
    baseUrl: `${location.protocol}//${location.hostname}:${grpcPort()}`,
    useBinaryFormat: true,
    interceptors,
  });
}

/** The metadata that names a session and the calling instance. */
export function sessionHeaders(token?: string, instanceId?: string): Record<string, string> {
  const h: Record<string, string> = {};
  if (token) h["session-token"] = token;
  if (instanceId) h["instance-id"] = instanceId;
  return h;
}
