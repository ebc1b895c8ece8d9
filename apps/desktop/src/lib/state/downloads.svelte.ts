// Attachments downloaded from chat, by attachment id, and opening or showing
// them. A record goes once the shell no longer finds its file.
import { SvelteMap } from "svelte/reactivity";
import { baseName, isExecutableName } from "../rules";
import { texts } from "../texts";
import type { Attachment, Snowflake } from "../types";
import type { StoreServices } from "./store-context";

export interface DownloadRecord {
  path: string;
  name: string;
  executable: boolean;
}

export class DownloadStore {
  readonly #services: StoreServices;
  readonly downloads = new SvelteMap<Snowflake, DownloadRecord>();

  constructor(services: StoreServices) {
    this.#services = services;
  }

  async downloadAttachment(attachment: Attachment): Promise<void> {
    if (!attachment.url) return;
    try {
      const path = await this.#services.backend.downloadAttachment(attachment.url, attachment.filename);
      const name = baseName(path);
      const record: DownloadRecord = { path, name, executable: isExecutableName(name) };
      this.downloads.set(attachment.id, record);
      const actions = [
        ...(record.executable ? [] : [{ label: texts.files.openFile, run: () => void this.openDownload(record), primary: true }]),
        { label: texts.files.reveal, run: () => void this.revealDownload(record), primary: record.executable },
      ];
      this.#services.toasts.show({
        kind: "success",
        text: texts.files.downloaded(name),
        detail: path,
        actions,
        ...(record.executable ? { warning: texts.files.executableWarning } : {}),
      });
    } catch (error) {
      this.#services.errorToast(error);
    }
  }

  async openDownload(record: DownloadRecord): Promise<void> {
    if (record.executable) return this.revealDownload(record);
    try {
      await this.#services.backend.openDownloaded(record.path);
    } catch (error) {
      await this.#downloadFailed(record, error);
    }
  }

  async revealDownload(record: DownloadRecord): Promise<void> {
    try {
      await this.#services.backend.revealDownloaded(record.path);
    } catch (error) {
      await this.#downloadFailed(record, error);
    }
  }

  async refreshDownloads(): Promise<void> {
    const entries = [...this.downloads];
    if (entries.length === 0) return;
    try {
      const present = await this.#services.backend.downloadsPresent(entries.map(([, r]) => r.path));
      entries.forEach(([id, record], i) => {
        if (present[i] === false && this.downloads.get(id) === record) this.downloads.delete(id);
      });
    } catch {
      // Records stay until the next check.
    }
  }

  async #downloadFailed(record: DownloadRecord, error: unknown): Promise<void> {
    await this.refreshDownloads();
    const stillThere = [...this.downloads.values()].includes(record);
    if (stillThere) this.#services.errorToast(error, texts.files.openFailed);
    else this.#services.toasts.info(texts.files.gone(record.name), texts.files.goneDetail);
  }
}
