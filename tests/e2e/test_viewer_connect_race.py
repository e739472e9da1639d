"""Viewers that connect into one session at the same moment."""
import grpc

from support.clients import VIEWER, Client, metadata


def test_simultaneous_connects_each_get_their_own_instance(server):
    # Many connections, so that connects run on both runtime threads at
    # once: each must get a distinct id and its assignment, and none may be
    # taken for a reconnect of another.
    clients = [Client(server.port) for _ in range(40)]
    for c in clients:
        grpc.channel_ready_future(c.channel).result(timeout=10)
    streams = [clients[i % len(clients)].stream(VIEWER + "Connect", md=metadata("race"))
               for i in range(400)]
    ids = []
    for s in streams:
        first = next(s)
        assert first.WhichOneof("update") == "assignment"
        ids.append(first.assignment.instance_id.id)
    assert sorted(ids, key=int) == [str(n) for n in range(1, 401)]
    assert not [l for l in server.lines() if "reconnected" in l]
    for s in streams:
        s.cancel()
    for c in clients:
        c.close()
