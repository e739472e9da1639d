/**
 * One clock-sync exchange in microseconds: the client's send and receive on
 * its own clock, the server's receive and send on the server's.
 */
export interface ClockSample {
  clientSend: number;
  serverReceive: number;
  serverSend: number;
  clientReceive: number;
}

/**
 * Estimates the server's clock minus the client's from clock-sync
 * exchanges. Each exchange bounds the offset from both sides: the request
 * cannot arrive before it was sent (offset <= serverReceive - clientSend)
 * and the answer cannot arrive before it was sent (offset >= serverSend -
 * clientReceive). The estimate is the middle of the tightest bounds over
 * the recent exchanges, each bound taken from whichever exchange had the
 * quickest trip in that direction. Through a jittery link this converges
 * on the true offset (give or take half the difference between the two
 * directions' fastest trips) much faster than the single best round trip,
 * which needs one exchange quick both ways at once.
 */
export class ClockOffsetEstimator {
  private samples: ClockSample[] = [];

  /** `keep`: the newest exchanges used, so drift and steps age out. */
  constructor(private readonly keep = 64) {}

  add(s: ClockSample): void {
    if (!(s.clientReceive >= s.clientSend) || !(s.serverSend >= s.serverReceive)) return;
    this.samples.push(s);
    if (this.samples.length > this.keep) this.samples.shift();
    // Bounds that no longer overlap mean a clock stepped or drifted: the
    // older exchanges are wrong now, the newest one never is.
    while (this.samples.length > 1 && this.lower() > this.upper()) this.samples.shift();
  }

  get ready(): boolean {
    return this.samples.length > 0;
  }

  get count(): number {
    return this.samples.length;
  }

  /** Server clock minus client clock, in microseconds. */
  get offsetUs(): number {
    return this.ready ? (this.lower() + this.upper()) / 2 : 0;
  }

  /** Half the width of the bounds: the estimate is off by at most this. */
  get boundUs(): number {
    return this.ready ? (this.upper() - this.lower()) / 2 : Infinity;
  }

  /** Half the quickest round trip, the server's turnaround left out. */
  get uncertaintyUs(): number {
    let best = Infinity;
    for (const s of this.samples)
      best = Math.min(best, s.clientReceive - s.clientSend - (s.serverSend - s.serverReceive));
    return best / 2;
  }

  private lower(): number {
    let v = -Infinity;
    for (const s of this.samples) v = Math.max(v, s.serverSend - s.clientReceive);
    return v;
  }

  private upper(): number {
    let v = Infinity;
    for (const s of this.samples) v = Math.min(v, s.serverReceive - s.clientSend);
    return v;
  }
}
