"""Generic gRPC calls to the two services, without generated stubs."""
import grpc

import remote_pb2 as pb

VIEWER = "/proto.grpc.RemoteViewer/"
CONTROLLER = "/proto.grpc.RemoteController/"

_METHODS = {
    # path suffix: (request class, response class, streaming)
    VIEWER + "Connect": (pb.ViewerConnectRequest, pb.ViewerUpdate, True),
    VIEWER + "Disconnect": (pb.ViewerDisconnectRequest, pb.Empty, False),
    VIEWER + "UpdateSubscription": (pb.UpdateSubscriptionRequest, pb.Empty, False),
    VIEWER + "SyncClock": (pb.SyncClockRequest, pb.SyncClockResponse, False),
    CONTROLLER + "Connect": (pb.ControllerConnectRequest, pb.ControllerUpdate, True),
    CONTROLLER + "Disconnect": (pb.ControllerDisconnectRequest, pb.Empty, False),
    CONTROLLER + "GetSessions": (pb.GetSessionsRequest, pb.Sessions, False),
    CONTROLLER + "AddAudioInputStream": (pb.AddAudioInputStreamRequest, pb.AudioInputStream, False),
    CONTROLLER + "AddAudioOutputStream": (pb.AddAudioOutputStreamRequest, pb.AudioOutputStream, False),
    CONTROLLER + "AddAudioAnalyzer": (pb.AddAudioAnalyzerRequest, pb.AudioAnalyzer, False),
    CONTROLLER + "SubscribeToAudioAnalyzer": (pb.SubscribeToAudioAnalyzerRequest, pb.InstanceSubscriptions, False),
    CONTROLLER + "ConnectLightsToAudioAnalyzer": (pb.ConnectLightsToAudioAnalyzerRequest, pb.InstanceSubscriptions, False),
    CONTROLLER + "ListAudioDevices": (pb.ListAudioDevicesRequest, pb.AudioDevices, False),
    CONTROLLER + "ListSerialPorts": (pb.ListSerialPortsRequest, pb.SerialPorts, False),
    CONTROLLER + "GetSessionGraph": (pb.GetSessionGraphRequest, pb.SessionGraph, False),
    CONTROLLER + "WatchSession": (pb.WatchSessionRequest, pb.SessionStatus, True),
    CONTROLLER + "RemoveAudioInputStream": (pb.RemoveAudioInputStreamRequest, pb.Empty, False),
    CONTROLLER + "RemoveAudioOutputStream": (pb.RemoveAudioOutputStreamRequest, pb.Empty, False),
    CONTROLLER + "RemoveAudioAnalyzer": (pb.RemoveAudioAnalyzerRequest, pb.Empty, False),
    CONTROLLER + "UnsubscribeFromAudioAnalyzer": (pb.UnsubscribeFromAudioAnalyzerRequest, pb.Empty, False),
    CONTROLLER + "DisconnectLights": (pb.DisconnectLightsRequest, pb.Empty, False),
    CONTROLLER + "SyncClock": (pb.SyncClockRequest, pb.SyncClockResponse, False),
    CONTROLLER + "SetSessionSettings": (pb.SessionSettings, pb.SessionSettings, False),
}


def metadata(token=None, instance=None):
    md = []
    if token is not None:
        md.append(("session-token", token))
    if instance is not None:
        md.append(("instance-id", instance))
    return md


class Client:
    """One channel; `call(path, request, md)` for unary, `stream(...)` for streams."""

    def __init__(self, port):
        # A pool of its own: channels would otherwise share one connection,
        # and with it the limit of 128 calls in flight.
        self.channel = grpc.insecure_channel(
            f"127.0.0.1:{port}", options=[("grpc.use_local_subchannel_pool", 1)])

    def _callable(self, path):
        req, resp, streaming = _METHODS[path]
        make = self.channel.unary_stream if streaming else self.channel.unary_unary
        return make(path, request_serializer=req.SerializeToString,
                    response_deserializer=resp.FromString), req

    def call(self, path, request=None, md=(), timeout=10):
        fn, req = self._callable(path)
        return fn(request if request is not None else req(), metadata=list(md), timeout=timeout)

    def stream(self, path, request=None, md=(), timeout=None):
        fn, req = self._callable(path)
        return fn(request if request is not None else req(), metadata=list(md), timeout=timeout)

    def close(self):
        self.channel.close()
