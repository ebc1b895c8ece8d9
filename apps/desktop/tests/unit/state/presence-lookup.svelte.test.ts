// The member list reads every presence through one lookup: what depends on it
// must still follow each person's change and the own status.
import { flushSync } from "svelte";
import { expect, it } from "vitest";
import { ME, readyApp } from "./harness";

it("a view built on the presence lookup follows others' presences and the own status", async () => {
  const h = await readyApp();
  h.scripted.emit("connection", { state: "connected", pingMs: null });
  h.scripted.emitGateway("presenceUpdate", { userId: ME.id, status: "online", version: 1, platforms: ["linux"] });
  let seen: string[] = [];
  const stop = $effect.root(() => {
    $effect(() => {
      const look = h.app.presenceLookup();
      seen = ["2", ME.id, "404"].map(look);
    });
  });
  flushSync();
  expect(seen).toEqual([h.app.presenceOf("2"), "online", "offline"]);
  h.scripted.emitGateway("presenceUpdate", { userId: "2", status: "doNotDisturb", version: 50, platforms: ["linux"] });
  flushSync();
  expect(seen[0]).toBe("doNotDisturb");
  h.scripted.emitGateway("presenceUpdate", { userId: "2", status: "idle", version: 51, platforms: ["linux"] });
  flushSync();
  expect(seen[0]).toBe("idle");
  h.scripted.emit("connection", { state: "reconnecting", pingMs: null });
  flushSync();
  expect(seen[1]).toBe("offline");
  stop();
});
