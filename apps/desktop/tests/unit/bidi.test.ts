// A server-given name keeps its directional controls to itself.
import { describe, expect, it } from "vitest";
import { closedText, isolated } from "../../src/lib/bidi";

const [LRE, RLE, PDF, RLO, LRI, RLI, FSI, PDI] = ["\u202a", "\u202b", "\u202c", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"];

describe("closed names", () => {
  it.each<[string, string, string]>([
    ["plain text stays as it is", "Ayşe Çelik", "Ayşe Çelik"],
    ["an Arabic name stays as it is", "علي", "علي"],
    ["an override left open is closed at the end", `${RLO}200`, `${RLO}200${PDF}`],
    ["closed controls stay as they are", `a${RLE}b${PDF}${RLI}c${PDI}`, `a${RLE}b${PDF}${RLI}c${PDI}`],
    ["nested opens close innermost first", `${RLO}a${LRI}b${RLE}c`, `${RLO}a${LRI}b${RLE}c${PDF}${PDI}${PDF}`],
    ["a PDI that closes nothing is dropped", `${PDI}${RLO}x`, `${RLO}x${PDF}`],
    ["a PDF that closes nothing is dropped", `${PDF}${PDF}x`, "x"],
    ["a PDF cannot close an isolate", `${FSI}a${PDF}b`, `${FSI}ab${PDI}`],
    ["a PDI closes the embeddings inside its isolate", `${RLI}${LRE}${RLO}a${PDI}b`, `${RLI}${LRE}${RLO}a${PDI}b`],
  ])("%s", (_, name, closed) => {
    expect(closedText(name)).toBe(closed);
  });

  it("wraps a name for plain text in its own isolate", () => {
    expect(isolated("Ali")).toBe(`${FSI}Ali${PDI}`);
    // The name's stray PDI cannot end the isolate before the name does.
    expect(isolated(`${PDI}${RLO}x`)).toBe(`${FSI}${RLO}x${PDF}${PDI}`);
  });
});
