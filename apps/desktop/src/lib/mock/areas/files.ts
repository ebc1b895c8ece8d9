// Uploaded attachments and the files "downloaded" from chat. Both lists
// outlive a sign-in, as files on the disk would.
import type { FileLike } from "../../backend";
import { baseName, isExecutableName } from "../../rules";
import type { Attachment, Snowflake } from "../../types";
import { DOWNLOADS_FOLDER } from "../content";
import { objectUrl, type MockContext } from "../context";
import { invalidField } from "../failures";
import { ulidText } from "../random";

export class FilesArea {
  readonly #ctx: MockContext;
  readonly #uploads = new Map<string, Attachment>();
  readonly #downloads = new Set<string>();

  constructor(ctx: MockContext) {
    this.#ctx = ctx;
  }

  uploaded(attachmentId: Snowflake): Attachment | undefined {
    return this.#uploads.get(attachmentId);
  }

  async uploadAttachment(channelId: Snowflake, file: FileLike, uploadId: string, signal?: AbortSignal) {
    const ctx = this.#ctx;
    const world = ctx.requireWorld();
    ctx.messageList(world, channelId);
    const total = file.size;
    for (const share of [0.3, 0.7, 1]) {
      await ctx.wait(200);
      signal?.throwIfAborted();
      ctx.requireWorld();
      ctx.emit("uploadProgress", { uploadId, sent: Math.round(total * share), total });
    }
    const attachment: Attachment = {
      id: ulidText(ctx.random, ctx.now()),
      filename: file.name ? file.name : "file",
      contentType: file.type ? file.type : null,
      sizeBytes: total,
      width: null,
      height: null,
      url: objectUrl(file),
    };
    this.#uploads.set(attachment.id, attachment);
    return structuredClone(attachment);
  }

  downloadAttachment(filename: string) {
    return this.#ctx.reply(200, () => {
      this.#ctx.requireWorld();
      // Only the last part of the name: a name from chat never picks the folder.
      const path = `${DOWNLOADS_FOLDER}/${baseName(filename || "file")}`;
      this.#downloads.add(path);
      return path;
    });
  }

  #downloaded(path: string): void {
    if (!this.#downloads.has(path)) throw invalidField("path", "not a file Kestro downloaded");
  }

  openDownloaded(path: string) {
    return this.#ctx.reply(30, () => {
      this.#downloaded(path);
      if (isExecutableName(path)) throw invalidField("path", "programs are not opened from chat");
      console.info("[demo] dosya açılıyor:", path);
      return null;
    });
  }

  revealDownloaded(path: string) {
    return this.#ctx.reply(30, () => {
      this.#downloaded(path);
      console.info("[demo] klasörde gösteriliyor:", path);
      return null;
    });
  }

  async downloadsPresent(paths: string[]) {
    return (paths ?? []).map((p) => this.#downloads.has(p));
  }
}
