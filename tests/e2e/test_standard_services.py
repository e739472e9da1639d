"""The standard health and reflection services, as generic gRPC tools use
them, over gRPC and gRPC-Web."""
import http.client
import importlib.util
import os
import struct

import grpc
import pytest
from google.protobuf import descriptor_pb2

from conftest import _build

STD = os.path.join(_build, "python", "std_protos", "grpc")


def load(rel, name):
    # By path, under a name of its own: a `grpc` package on the import path
    # would hide grpcio's.
    found = importlib.util.spec_from_file_location(name, os.path.join(STD, rel))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


health = load("health/v1/health_pb2.py", "std_health_pb2")
refl_v1 = load("reflection/v1/reflection_pb2.py", "std_reflection_v1_pb2")
refl_v1alpha = load("reflection/v1alpha/reflection_pb2.py", "std_reflection_v1alpha_pb2")

SERVICES = ["grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
            "grpc.reflection.v1alpha.ServerReflection",
            "proto.grpc.RemoteController", "proto.grpc.RemoteViewer"]
SERVING = health.HealthCheckResponse.SERVING
NOT_SERVING = health.HealthCheckResponse.NOT_SERVING


def channel(server):
    return grpc.insecure_channel(f"127.0.0.1:{server.port}",
                                 options=[("grpc.use_local_subchannel_pool", 1)])


def check(ch, service):
    fn = ch.unary_unary("/grpc.health.v1.Health/Check",
                        request_serializer=health.HealthCheckRequest.SerializeToString,
                        response_deserializer=health.HealthCheckResponse.FromString)
    return fn(health.HealthCheckRequest(service=service), timeout=10).status


def test_health_before_and_after_stop(make_server):
    server = make_server()
    ch = channel(server)
    for name in ("", "proto.grpc.RemoteController", "proto.grpc.RemoteViewer"):
        assert check(ch, name) == SERVING
    with pytest.raises(grpc.RpcError) as e:
        check(ch, "no.such.Service")
    assert e.value.code() == grpc.StatusCode.NOT_FOUND

    watch = ch.unary_stream("/grpc.health.v1.Health/Watch",
                            request_serializer=health.HealthCheckRequest.SerializeToString,
                            response_deserializer=health.HealthCheckResponse.FromString)
    stream = watch(health.HealthCheckRequest(service=""))
    unknown = watch(health.HealthCheckRequest(service="no.such.Service"))
    assert next(stream).status == SERVING
    assert next(unknown).status == health.HealthCheckResponse.SERVICE_UNKNOWN
    server.stop()
    # The open stream outlives stop() and tells of it.
    assert next(stream).status == NOT_SERVING
    stream.cancel()
    unknown.cancel()
    ch.close()


def reflect(ch, version, requests):
    mod = refl_v1 if version == "v1" else refl_v1alpha
    fn = ch.stream_stream(f"/grpc.reflection.{version}.ServerReflection/ServerReflectionInfo",
                          request_serializer=mod.ServerReflectionRequest.SerializeToString,
                          response_deserializer=mod.ServerReflectionResponse.FromString)
    return list(fn(iter([mod.ServerReflectionRequest(**r) for r in requests]), timeout=10))


@pytest.mark.parametrize("version", ["v1", "v1alpha"])
def test_reflection_lists_and_describes_every_service(server, version):
    ch = channel(server)
    listed, by_symbol, by_name, missing = reflect(ch, version, [
        dict(list_services=""),
        dict(file_containing_symbol="proto.grpc.RemoteController"),
        dict(file_by_filename="analysis.proto"),
        dict(file_containing_symbol="no.Such"),
    ])
    assert sorted(s.name for s in listed.list_services_response.service) == SERVICES

    files = [descriptor_pb2.FileDescriptorProto.FromString(b)
             for b in by_symbol.file_descriptor_response.file_descriptor_proto]
    assert [f.name for f in files][0] == "remote.proto"
    assert {"analysis.proto", "google/protobuf/timestamp.proto"} <= {f.name for f in files}
    methods = {m.name for s in files[0].service if s.name == "RemoteController" for m in s.method}
    assert {"WatchSession", "GetSessionGraph", "ListAudioDevices"} <= methods
    assert by_name.file_descriptor_response.file_descriptor_proto
    assert missing.error_response.error_code == grpc.StatusCode.NOT_FOUND.value[0]
    ch.close()


def test_one_request_at_a_time_as_tools_ask(server):
    """Generic tools send the next request only after the previous answer."""
    import queue
    ch = channel(server)
    requests = queue.Queue()
    fn = ch.stream_stream("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                          request_serializer=refl_v1.ServerReflectionRequest.SerializeToString,
                          response_deserializer=refl_v1.ServerReflectionResponse.FromString)
    answers = fn(iter(requests.get, None), timeout=10)
    for _ in range(2):
        requests.put(refl_v1.ServerReflectionRequest(list_services=""))
        assert len(next(answers).list_services_response.service) == len(SERVICES)
    requests.put(None)
    assert list(answers) == []
    ch.close()


def test_reflection_over_grpc_web(server):
    request = refl_v1.ServerReflectionRequest(list_services="").SerializeToString()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("POST", "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                 body=b"\0" + struct.pack(">I", len(request)) + request,
                 headers={"content-type": "application/grpc-web+proto"})
    body = conn.getresponse().read()
    flag, n = body[0], struct.unpack(">I", body[1:5])[0]
    assert flag == 0
    answer = refl_v1.ServerReflectionResponse.FromString(body[5:5 + n])
    assert sorted(s.name for s in answer.list_services_response.service) == SERVICES
    assert body[5 + n] == 0x80 and b"grpc-status:0" in body[5 + n:]
    conn.close()
