"""Sets up a show through the server's own controller methods, over a
loopback gRPC connection, exactly as a remote controller would.

A step that fails (a device that will not open, a board not plugged in) is
reported and tried again after a pause that grows up to a minute; the steps
after it wait for it.
"""
import threading

import grpc

import analysis_pb2 as apb
import remote_pb2 as pb

VIEWER = "/proto.grpc.RemoteViewer/"
CONTROLLER = "/proto.grpc.RemoteController/"
INSTANCE = "show"
FIRST_PAUSE, LONGEST_PAUSE = 1.0, 60.0


def _describe(err):
    if isinstance(err, grpc.RpcError):
        return f"{err.code().name}: {err.details()}"
    return str(err)


class ShowRunner(threading.Thread):
    """Applies `show` to the server at `address` ("127.0.0.1:9000") in the
    background; `say(line)` and `warn(line)` report progress."""

    def __init__(self, show, address, key, say, warn):
        super().__init__(name="show", daemon=True)
        self.show, self.address, self.say, self.warn = show, address, say, warn
        self.metadata = [("session-token", show.session), ("instance-id", INSTANCE)]
        if key:
            self.metadata.append(("authorization", f"Bearer {key}"))
        self.done = threading.Event()
        self._stop = threading.Event()

    def stop(self):
        self._stop.set()

    def run(self):
        with grpc.insecure_channel(self.address) as channel:
            self.channel = channel
            if not self._step("session", self._create_session):
                return
            if self.show.input_device or self.show.analyzers or self.show.output:
                descriptor = self._step("input", self._add_input)
                if descriptor is None:
                    return
                analyzers = {}
                for kind in self.show.analyzers:
                    made = self._step(f"{kind} analyzer", lambda k=kind: self._add_analyzer(k, descriptor))
                    if made is None:
                        return
                    analyzers[kind] = made
                if self.show.output and self._step("output", lambda: self._add_output(descriptor)) is None:
                    return
                for lights in self.show.lights:
                    if self._step(f"lights on {lights.serial_port}",
                                  lambda l=lights: self._connect_lights(l, analyzers[l.analyzer])) is None:
                        return
        self.say(f"show {self.show.session!r} is up")
        self.done.set()

    def _step(self, what, action):
        pause = FIRST_PAUSE
        while not self._stop.is_set():
            try:
                return action()
            except grpc.RpcError as e:
                self.warn(f"show {what}: {_describe(e)}; trying again in {pause:g} s")
            except ValueError as e:  # no retry can mend it
                self.warn(f"show {what}: {e}")
                return None
            if self._stop.wait(pause):
                break
            pause = min(pause * 2, LONGEST_PAUSE)
        return None

    def _unary(self, method, request, response):
        call = self.channel.unary_unary(CONTROLLER + method,
                                        request_serializer=request.SerializeToString,
                                        response_deserializer=response.FromString)
        return call(request, metadata=self.metadata, timeout=15)

    def _create_session(self):
        # Sessions come into being when a viewer names them: the runner joins
        # as a viewer for a moment and leaves again.
        connect = self.channel.unary_stream(
            VIEWER + "Connect", request_serializer=pb.ViewerConnectRequest.SerializeToString,
            response_deserializer=pb.ViewerUpdate.FromString)
        viewer_md = [("session-token", self.show.session), ("instance-id", INSTANCE)]
        stream = connect(pb.ViewerConnectRequest(), metadata=viewer_md, timeout=15)
        try:
            next(stream)
            leave = self.channel.unary_unary(
                VIEWER + "Disconnect", request_serializer=pb.ViewerDisconnectRequest.SerializeToString,
                response_deserializer=pb.Empty.FromString)
            leave(pb.ViewerDisconnectRequest(), metadata=viewer_md, timeout=15)
        finally:
            stream.cancel()
        self.say(f"show session {self.show.session!r} created")
        return True

    def _with_device(self, request, device):
        if device:
            if "device" not in type(request).DESCRIPTOR.fields_by_name:
                raise ValueError("this server cannot choose a device")
            request.device = device
        return request

    def _add_input(self):
        request = self._with_device(pb.AddAudioInputStreamRequest(), self.show.input_device)
        reply = self._unary("AddAudioInputStream", request, pb.AudioInputStream)
        d = reply.input_descriptor
        self.say(f"input device opened: {d.device or 'default'} ({d.host or d.backend or 'alsa'})")
        return d

    def _add_analyzer(self, kind, descriptor):
        choice = (apb.AudioAnalyzer(spectral=apb.SpectralAudioAnalyzer()) if kind == "spectral"
                  else apb.AudioAnalyzer(bpm_detection=apb.BpmDetectionAudioAnalyzer()))
        reply = self._unary("AddAudioAnalyzer",
                            pb.AddAudioAnalyzerRequest(analyzer=choice, input_descriptor=descriptor),
                            pb.AudioAnalyzer)
        self.say(f"{kind} analyzer running")
        return reply.audio_analyzer_descriptor

    def _add_output(self, descriptor):
        request = self._with_device(pb.AddAudioOutputStreamRequest(input_descriptor=descriptor),
                                    self.show.output_device)
        reply = self._unary("AddAudioOutputStream", request, pb.AudioOutputStream)
        self.say(f"output device opened: {reply.output_descriptor.device or 'default'}")
        return reply

    def _connect_lights(self, lights, analyzer):
        request = pb.ConnectLightsToAudioAnalyzerRequest(
            lights=pb.Lights(serial_port=lights.serial_port,
                             strips=[pb.LightStrip(num_lights=s.num_lights, pin=s.pin)
                                     for s in lights.strips]),
            audio_analyzer_descriptor=analyzer)
        reply = self._unary("ConnectLightsToAudioAnalyzer", request, pb.InstanceSubscriptions)
        self.say(f"lights device opened: {lights.serial_port}")
        return reply
