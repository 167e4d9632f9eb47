// The icon renderer's worker: renders and encodes one icon per request, in the order asked, on
// one offscreen canvas, and answers its base64 PNG (or why it could not).
import { ICON_SIZE, pngBase64Async, renderIcon } from "./iconRenderer";
import type { IconAnswer, IconRequest } from "./iconEncoder";

const canvas = new OffscreenCanvas(ICON_SIZE, ICON_SIZE);
let queue: Promise<void> = Promise.resolve();

self.onmessage = (e: MessageEvent<IconRequest>) => {
  const { id, style } = e.data;
  queue = queue.then(async () => {
    let answer: IconAnswer;
    try {
      answer = { id, png: await pngBase64Async(renderIcon(style, canvas)) };
    } catch (error) {
      answer = { id, error: String(error) };
    }
    self.postMessage(answer);
  });
};
