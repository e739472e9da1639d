import { create } from "@bufbuild/protobuf";
import { LightEffectSchema, type LightEffect } from "../gen/remote_pb";

/** Colours written as "#ff0000 #00f, 0000ff" into 0xRRGGBB numbers. */
export function parseColors(text: string): number[] {
  const out: number[] = [];
  for (const word of text.split(/[\s,]+/).filter(Boolean)) {
    let hex = word.replace(/^#/, "");
    if (/^[0-9a-f]{3}$/i.test(hex)) hex = hex.replace(/./g, (c) => c + c);
    if (!/^[0-9a-f]{6}$/i.test(hex)) throw new Error(`"${word}" is not a colour like #ff8800`);
    out.push(parseInt(hex, 16));
  }
  return out;
}

/**
 * The effect the form asks for; undefined for the plain "color" effect at
 * full brightness, so a serial board's request stays as it always was.
 */
export function effectOf(name: string, brightnessPercent: number, mirror: boolean,
  colors: string): LightEffect | undefined {
  const list = parseColors(colors);
  const brightness = Math.min(100, Math.max(0, brightnessPercent)) / 100;
  if (name === "color" && brightness >= 1 && !mirror && list.length === 0) return undefined;
  return create(LightEffectSchema, { name, brightness: brightness >= 1 ? 0 : brightness, mirror, colors: list });
}
