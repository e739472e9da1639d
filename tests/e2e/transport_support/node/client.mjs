// Calls the endpoint through @connectrpc/connect-web's gRPC-Web transport
// (the fetch-based one browsers use) and prints one JSON line per check.
import { ConnectError, createPromiseClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";
import { MethodKind, proto3 } from "@bufbuild/protobuf";

const port = process.argv[2];

const SessionToken = proto3.makeMessageType("proto.grpc.SessionToken", [
  { no: 1, name: "token", kind: "scalar", T: 9 },
]);
const SessionInfo = proto3.makeMessageType("proto.grpc.SessionInfo", [
  { no: 1, name: "session_token", kind: "message", T: SessionToken },
]);
const Sessions = proto3.makeMessageType("proto.grpc.Sessions", [
  { no: 1, name: "sessions", kind: "message", T: SessionInfo, repeated: true },
]);
const GetSessionsRequest = proto3.makeMessageType("proto.grpc.GetSessionsRequest", []);
const ViewerConnectRequest = proto3.makeMessageType("proto.grpc.ViewerConnectRequest", []);
const Heartbeat = proto3.makeMessageType("proto.grpc.Heartbeat", [
  { no: 1, name: "sequence", kind: "scalar", T: 4 },
]);
const ViewerUpdate = proto3.makeMessageType("proto.grpc.ViewerUpdate", [
  { no: 1, name: "heartbeat", kind: "message", T: Heartbeat, oneof: "update" },
]);

const controller = {
  typeName: "proto.grpc.RemoteController",
  methods: {
    getSessions: { name: "GetSessions", I: GetSessionsRequest, O: Sessions, kind: MethodKind.Unary },
    addAudioInputStream: { name: "Nothing", I: GetSessionsRequest, O: Sessions, kind: MethodKind.Unary },
  },
};
const viewer = {
  typeName: "proto.grpc.RemoteViewer",
  methods: {
    connect: { name: "Connect", I: ViewerConnectRequest, O: ViewerUpdate, kind: MethodKind.ServerStreaming },
  },
};

const transport = createGrpcWebTransport({ baseUrl: `http://127.0.0.1:${port}` });
const c = createPromiseClient(controller, transport);
const v = createPromiseClient(viewer, transport);
const out = (o) => console.log(JSON.stringify(o));
const failure = (e) => (e instanceof ConnectError ? { code: e.code, message: e.rawMessage } : { other: String(e) });

const s = await c.getSessions({});
out({ check: "unary", tokens: s.sessions.map((x) => x.sessionToken.token) });

const seqs = [];
for await (const u of v.connect({}, { headers: { "x-count": "3", "x-interval-ms": "20" } }))
  seqs.push(Number(u.update.value.sequence));
out({ check: "stream", seqs });

try {
  await c.getSessions({}, { headers: { "x-status": "5", "x-message": "caf%C3%A9" } });
  out({ check: "status", ok: true });
} catch (e) {
  out({ check: "status", ...failure(e) });
}

try {
  for await (const u of v.connect({}, { headers: { "x-count": "1", "x-status": "14", "x-message": "bye" } }))
    seqs.push(-1);
  out({ check: "stream-status", ok: true });
} catch (e) {
  out({ check: "stream-status", ...failure(e) });
}

try {
  await c.addAudioInputStream({});
  out({ check: "unknown", ok: true });
} catch (e) {
  out({ check: "unknown", ...failure(e) });
}
