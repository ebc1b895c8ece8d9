// The image viewer and the file card of a downloaded program, against a backend the test answers.
import { flushSync } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import AttachmentList from "../../../src/components/chat/AttachmentList.svelte";
import Lightbox from "../../../src/components/chat/Lightbox.svelte";
import { DESKTOP_SHELL_FLAG } from "../../../src/lib/backend";
import { appState } from "../../../src/lib/state/app.svelte";
import type { Attachment } from "../../../src/lib/types";
import { mountedComponent } from "../components/fixtures/mounted";
import { flush } from "../fixtures/scripted-backend";

const scripted = await vi.hoisted(async () => {
  const { ScriptedBackend } = await import("../fixtures/scripted-backend");
  return new ScriptedBackend();
});
vi.mock("../../../src/lib/backend", async (original) => ({
  ...(await original<typeof import("../../../src/lib/backend")>()),
  backend: scripted.backend,
}));

const show = mountedComponent();

// The viewer fades in; the test goes on once the fade has ended.
async function viewer(onclose: () => void): Promise<HTMLElement> {
  show(Lightbox, { attachment: photo, onclose });
  const box = document.querySelector<HTMLElement>("[data-lightbox]")!;
  await new Promise((done) => box.addEventListener("introend", done, { once: true }));
  return box;
}
const photo: Attachment = {
  id: "900", filename: "deniz.png", contentType: "image/png", sizeBytes: 1_572_864, width: 1600, height: 900,
  url: "https://kestro.example/files/900/deniz.png",
};

describe("image viewer", () => {
  it("shows the name and size, starts on Close, and opens the picture in the browser", async () => {
    scripted.calls.length = 0;
    const box = await viewer(vi.fn());
    expect(box.parentElement).toBe(document.body);
    expect(box.querySelector("header")?.textContent).toContain("deniz.png");
    expect(box.querySelector("header")?.textContent).toContain("1,5 MB · 1600×900");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Kapat");
    [...box.querySelectorAll("button")].find((b) => b.textContent?.includes("Tarayıcıda aç"))!.click();
    await flush();
    expect(scripted.pending("openLink").args).toEqual([photo.url]);
  });

  it.each<[string, boolean, (box: HTMLElement) => void]>([
    ["Escape", true, (box) => box.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))],
    ["a click beside the picture", true, (box) => box.querySelector<HTMLElement>("img")!.parentElement!.click()],
    ["a click in the footer", true, (box) => box.querySelector<HTMLElement>("footer")!.click()],
    ["a click on the picture", false, (box) => box.querySelector<HTMLElement>("img")!.click()],
    ["the download button", false, (box) => box.querySelector<HTMLElement>("button[aria-label='İndir']")!.click()],
  ])("%s closes it: %s", async (_, closes, act) => {
    const onclose = vi.fn();
    act(await viewer(onclose));
    expect(onclose).toHaveBeenCalledTimes(closes ? 1 : 0);
  });
});

describe("pictures through the image route", () => {
  // Only the shell has the route; the page asks the flag the shell sets.
  beforeEach(() => {
    (globalThis as Record<string, unknown>)[DESKTOP_SHELL_FLAG] = true;
  });
  afterEach(() => {
    delete (globalThis as Record<string, unknown>)[DESKTOP_SHELL_FLAG];
  });
  const route = "/image/attachment?url=https%3A%2F%2Fkestro.example%2Ffiles%2F900%2Fdeniz.png";

  it("draws the preview and the viewer from the shell's route, never from the server", async () => {
    show(AttachmentList, { attachments: [photo] });
    flushSync();
    expect(document.querySelector("[data-image] img")?.getAttribute("src")).toBe(route);
    const box = await viewer(vi.fn());
    expect(box.querySelector("img")?.getAttribute("src")).toBe(route);
  });

  it("shows a picture the route refused as its file card, which still downloads it", () => {
    const other: Attachment = { ...photo, id: "903", filename: "kum.png" };
    show(AttachmentList, { attachments: [photo, other] });
    flushSync();
    document.querySelector<HTMLImageElement>("[data-image] img")!.dispatchEvent(new Event("error"));
    flushSync();
    const cards = [...document.querySelectorAll<HTMLElement>("[data-file]")];
    expect(cards.map((c) => c.textContent)).toEqual([expect.stringContaining("deniz.png")]);
    expect(cards[0]!.querySelector("button[aria-label='İndir']")).not.toBeNull();
    expect(document.querySelectorAll("[data-image]").length).toBe(1);  // the other is still drawn
  });

  it("closes the viewer when the route refuses the picture", async () => {
    const onclose = vi.fn();
    const box = await viewer(onclose);
    box.querySelector("img")!.dispatchEvent(new Event("error"));
    expect(onclose).toHaveBeenCalledTimes(1);
  });
});

describe("downloaded files", () => {
  it("never offers to open a program, and says why", () => {
    const program: Attachment = { id: "901", filename: "kurulum.exe", contentType: null, sizeBytes: 1023, width: null, height: null, url: "u" };
    const text: Attachment = { ...program, id: "902", filename: "notlar.txt" };
    appState.downloads.set("901", { path: "/indirilenler/kurulum.exe", name: "kurulum.exe", executable: true });
    appState.downloads.set("902", { path: "/indirilenler/notlar.txt", name: "notlar.txt", executable: false });
    show(AttachmentList, { attachments: [program, text] });
    flushSync();
    const [exe, txt] = [...document.querySelectorAll<HTMLElement>("[data-file]")];
    const buttons = (card: HTMLElement) => [...card.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") ?? b.textContent);
    expect(exe!.textContent).toContain("Bu bir program dosyası; güvenliğin için Kestro açmaz. Klasörde gösterip kendin karar ver.");
    expect(exe!.textContent).toContain("1.023 B · İndirildi");
    expect(buttons(exe!)).toEqual(["Klasörde göster"]);
    expect(txt!.textContent).not.toContain("program dosyası");
    expect(buttons(txt!)).toEqual(["Aç", "Klasörde göster"]);
  });
});
