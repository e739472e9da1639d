import { encode } from "uqr";

/** Draws `text` as a QR code filling the canvas, with a quiet zone. */
export function drawQr(canvas: HTMLCanvasElement, text: string): void {
  const { data, size } = encode(text, { ecc: "M", border: 2 });
  const scale = Math.max(2, Math.floor(256 / size));
  canvas.width = canvas.height = size * scale;
  const ctx = canvas.getContext("2d")!;
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = "#000";
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) if (data[y][x]) ctx.fillRect(x * scale, y * scale, scale, scale);
  canvas.dataset.text = text;
}
