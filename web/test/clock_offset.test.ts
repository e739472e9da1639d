import assert from "node:assert/strict";
import { test } from "node:test";
import { ClockOffsetEstimator, type ClockSample } from "../src/viewer/clock_offset";

/** A repeatable pseudo-random source, so a failure can be replayed. */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

/**
 * One exchange over a link that takes `oneWayUs` plus up to `jitterUs` of
 * uniform jitter each way (±jitter/2 around the middle), with the server's
 * clock `offsetUs` ahead and a short turnaround.
 */
function exchange(rnd: () => number, at: number, offsetUs: number, oneWayUs: number, jitterUs: number): ClockSample {
  const there = oneWayUs + jitterUs * (rnd() - 0.5);
  const back = oneWayUs + jitterUs * (rnd() - 0.5);
  const turnaround = 20 + 30 * rnd();
  const serverReceive = at + there + offsetUs;
  return {
    clientSend: at,
    serverReceive,
    serverSend: serverReceive + turnaround,
    clientReceive: at + there + turnaround + back,
  };
}

test("through 200 ms each way with ±20 ms of jitter the offset is found to about a millisecond", () => {
  for (const [seed, offset] of [[1, 0], [2, 123_456_789], [3, -4_000_000]]) {
    const rnd = random(seed);
    const est = new ClockOffsetEstimator();
    for (let i = 0; i < 64; i++) est.add(exchange(rnd, i * 1e6, offset, 200_000, 40_000));
    assert.ok(Math.abs(est.offsetUs - offset) < 1000, `seed ${seed}: off by ${est.offsetUs - offset} µs`);
    // The true offset lies within the bounds, and they are tighter than
    // half the best round trip.
    assert.ok(Math.abs(est.offsetUs - offset) <= est.boundUs);
    assert.ok(est.boundUs < est.uncertaintyUs);
  }
});

test("two clients behind different links agree to within a millisecond", () => {
  const offsets = [0, 80_000, 200_000].map((oneWay, i) => {
    const rnd = random(10 + i);
    const est = new ClockOffsetEstimator();
    for (let k = 0; k < 64; k++) est.add(exchange(rnd, k * 5e5, 0, oneWay + 50, 40_000 * (oneWay > 0 ? 1 : 0.001)));
    return est.offsetUs;
  });
  assert.ok(Math.max(...offsets) - Math.min(...offsets) < 1000, `offsets ${offsets}`);
});

test("after the server's clock steps, the new offset takes over", () => {
  const rnd = random(7);
  const est = new ClockOffsetEstimator();
  for (let i = 0; i < 40; i++) est.add(exchange(rnd, i * 1e6, 0, 5_000, 2_000));
  for (let i = 40; i < 80; i++) est.add(exchange(rnd, i * 1e6, 250_000, 5_000, 2_000));
  assert.ok(Math.abs(est.offsetUs - 250_000) < 1000, `off by ${est.offsetUs - 250_000}`);
});

test("nothing known before the first exchange; impossible exchanges are ignored", () => {
  const est = new ClockOffsetEstimator();
  assert.equal(est.ready, false);
  est.add({ clientSend: 10, serverReceive: 5, serverSend: 6, clientReceive: 9 });
  est.add({ clientSend: 10, serverReceive: 7, serverSend: 5, clientReceive: 20 });
  assert.equal(est.ready, false);
  est.add({ clientSend: 0, serverReceive: 1010, serverSend: 1012, clientReceive: 22 });
  assert.equal(est.offsetUs, 1000);
  assert.equal(est.uncertaintyUs, 10);
});
