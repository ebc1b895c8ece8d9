import { flushSync } from "svelte";
import { describe, expect, it, vi } from "vitest";
import ConnectionBanner from "../../../src/components/ConnectionBanner.svelte";
import ToastStack, { type ToastItem } from "../../../src/components/ToastStack.svelte";
import UpdateBanner from "../../../src/components/UpdateBanner.svelte";
import { mountedComponent } from "./fixtures/mounted";

const show = mountedComponent();

describe("connection banner", () => {
  it.each([
    ["connecting", "Bağlanılıyor…"],
    ["reconnecting", "Bağlantı koptu, yeniden bağlanılıyor…"],
    ["offline", "Çevrimdışısın. Mesajların bağlantı gelince gönderilecek."],
    ["somethingNew", ""],
  ])("shows the strip for %s", (state, text) => {
    show(ConnectionBanner, { state });
    const strip = document.querySelector("[data-connection]");
    expect(strip?.textContent?.trim()).toBe(text);
    expect(strip?.getAttribute("aria-live")).toBe("polite");
  });

  it("is gone while connected", () => {
    show(ConnectionBanner, { state: "connected" });
    expect(document.querySelector("[data-connection]")).toBeNull();
  });
});

describe("update banner", () => {
  it("counts down from restartIn and never below zero", () => {
    vi.useFakeTimers();
    show(UpdateBanner, { status: { state: "ready", version: "1.4.0", restartIn: 2 }, ondefer: vi.fn(), oninstall: vi.fn() });
    const line = () => document.querySelector("[role='alert'] p")?.textContent;
    expect(line()).toBe("Kestro 1.4.0 sürümüne güncelleniyor, 2 saniye sonra yeniden başlayacak.");
    vi.advanceTimersByTime(1000);
    flushSync();
    expect(line()).toContain(" 1 saniye sonra ");
    vi.advanceTimersByTime(5000);
    flushSync();
    expect(line()).toContain(" 0 saniye sonra ");
  });

  it.each([
    ["restartIn 0", { state: "ready", version: "1.4.0", restartIn: 0 }],
    ["no restartIn", { state: "ready", version: "1.4.0", restartIn: null }],
    ["another state", { state: "downloading", version: "1.4.0", restartIn: 10 }],
  ])("shows no card with %s", (_name, status) => {
    show(UpdateBanner, { status, ondefer: vi.fn(), oninstall: vi.fn() });
    expect(document.querySelector("[role='alert']")).toBeNull();
  });

  it("hands Later and Restart now to the store", () => {
    const ondefer = vi.fn();
    const oninstall = vi.fn();
    show(UpdateBanner, { status: { state: "ready", version: null, restartIn: 10 }, ondefer, oninstall });
    expect(document.querySelector("[role='alert'] p")?.textContent).toBe(
      "Kestro  sürümüne güncelleniyor, 10 saniye sonra yeniden başlayacak.",
    );
    const buttons = [...document.querySelectorAll("button")];
    buttons.find((b) => b.textContent?.trim() === "Sonra")!.click();
    buttons.find((b) => b.textContent?.trim() === "Şimdi yeniden başlat")!.click();
    expect([ondefer.mock.calls.length, oninstall.mock.calls.length]).toEqual([1, 1]);
  });
});

describe("toast stack", () => {
  it("gives errors the alert role, others the status role, and shows detail and warning", () => {
    const toasts: ToastItem[] = [
      { id: 1, kind: "info", text: "Bilgi" },
      { id: 2, kind: "error", text: "Hata", detail: "/çok/uzun/bir/yol.txt", warning: "Dikkat" },
    ];
    show(ToastStack, { toasts, ondismiss: vi.fn() });
    const roles = [...document.querySelectorAll("[data-toast]")].map((t) => t.getAttribute("role"));
    expect(roles).toEqual(["status", "alert"]);
    const error = document.querySelectorAll("[data-toast]")[1]!;
    expect(error.textContent).toContain("/çok/uzun/bir/yol.txt");
    expect(error.textContent).toContain("Dikkat");
  });

  it("dismisses a toast before running its action", () => {
    const order: string[] = [];
    const toasts: ToastItem[] = [
      { id: 7, kind: "success", text: "İndirildi", actions: [{ label: "Aç", primary: true, run: () => order.push("run") }] },
    ];
    show(ToastStack, { toasts, ondismiss: (id: number) => order.push(`dismiss ${id}`) });
    [...document.querySelectorAll("button")].find((b) => b.textContent === "Aç")!.click();
    expect(order).toEqual(["dismiss 7", "run"]);
    (document.querySelector("button[aria-label='Kapat']") as HTMLButtonElement).click();
    expect(order).toEqual(["dismiss 7", "run", "dismiss 7"]);
  });
});
