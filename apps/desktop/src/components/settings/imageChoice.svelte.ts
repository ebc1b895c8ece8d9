import type { ImageKind } from "../../lib/backend";
import { toastState } from "../../lib/state/toast.svelte";
import { texts } from "../../lib/texts";

/**
 * A picture picked in a file field on its way to the server: a GIF goes as it is (cropping
 * would stop it moving), any other through the image cropper first. `cropping` is the job the
 * cropper shows while it is open.
 */
export class ImageChoice<K extends ImageKind> {
  cropping = $state<{ file: File; kind: K } | null>(null);
  readonly #upload: (kind: K, file: File) => void;

  constructor(upload: (kind: K, file: File) => void) {
    this.#upload = upload;
  }

  chosen(kind: K, input: HTMLInputElement) {
    const file = input.files?.[0];
    // Reset so that picking the same file again still fires a change.
    input.value = "";
    if (!file) return;
    if (file.type === "image/gif") {
      toastState.info(texts.crop.gifAsIs, texts.crop.gifAsIsDetail);
      this.#upload(kind, file);
    } else this.cropping = { file, kind };
  }

  cancel = () => {
    this.cropping = null;
  };

  apply = (file: File) => {
    const job = this.cropping;
    this.cropping = null;
    if (job) this.#upload(job.kind, file);
  };
}
