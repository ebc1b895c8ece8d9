// Writes the .proto text of LiveKit's signalling messages from the pinned @livekit/protocol
// package's generated modules, so that protoc can compile them for C++ and nothing is copied by
// hand. Only SignalRequest, SignalResponse and what they reach are written.
//
//   node gen_proto.mjs <@livekit/protocol folder> <output .proto>
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [packageDir, output] = process.argv.slice(2);
if (!packageDir || !output) {
  console.error("usage: gen_proto.mjs <@livekit/protocol folder> <output .proto>");
  process.exit(2);
}

const rtc = await import(pathToFileURL(join(packageDir, "src/gen/livekit_rtc_pb.js")).href);
const models = await import(pathToFileURL(join(packageDir, "src/gen/livekit_models_pb.js")).href);
const loaded = [rtc, models];

// protobuf-es numbers its scalars as descriptor.proto's field types do.
const scalarNames = new Map([
  [1, "double"], [2, "float"], [3, "int64"], [4, "uint64"], [5, "int32"], [6, "fixed64"],
  [7, "fixed32"], [8, "bool"], [9, "string"], [12, "bytes"], [13, "uint32"], [15, "sfixed32"],
  [16, "sfixed64"], [17, "sint32"], [18, "sint64"],
]);

const PACKAGE = "livekit";
const messages = new Map(); // full name → message type
const enums = new Map(); // full name → enum type
const imports = new Set();

function reach(type) {
  if (!type.typeName.startsWith(PACKAGE + ".")) {
    // Well-known types come with protoc's own include folder.
    imports.add(`google/protobuf/${type.typeName.split(".").pop().toLowerCase()}.proto`);
    return;
  }
  if (messages.has(type.typeName)) return;
  messages.set(type.typeName, type);
  for (const f of type.fields.list()) reachField(f);
}

function reachField(f) {
  if (f.kind === "message") reach(f.T);
  else if (f.kind === "enum") reachEnum(f.T);
  else if (f.kind === "map") {
    if (f.V.kind === "message") reach(f.V.T);
    else if (f.V.kind === "enum") reachEnum(f.V.T);
  }
}

// Enum fields carry the enum's reflection already.
function reachEnum(type) {
  enums.set(type.typeName, type);
}

reach(rtc.SignalRequest);
reach(rtc.SignalResponse);

// A nested type needs its parent message, and the parent what its own fields reach.
for (let grew = true; grew; ) {
  grew = false;
  for (const name of [...messages.keys(), ...enums.keys()]) {
    const parent = name.slice(0, name.lastIndexOf("."));
    if (parent === PACKAGE || messages.has(parent)) continue;
    const parentLocal = parent.slice(PACKAGE.length + 1);
    const candidate = findExport(parentLocal);
    if (!candidate) throw new Error(`no message ${parent} in the package`);
    reach(candidate);
    grew = true;
  }
}

function findExport(local) {
  for (const mod of loaded) {
    const t = mod[local.replaceAll(".", "_")];
    if (t && t.typeName === `${PACKAGE}.${local}`) return t;
  }
  return undefined;
}

function typeRef(t) {
  // Fully qualified, so that nesting never changes what a name means.
  return "." + t.typeName;
}

function fieldType(f) {
  switch (f.kind) {
    case "scalar":
      return scalarNames.get(f.T);
    case "enum":
      return typeRef(f.T);
    case "message":
      return typeRef(f.T);
    case "map": {
      const value =
        f.V.kind === "scalar" ? scalarNames.get(f.V.T)
        : f.V.kind === "enum" ? typeRef(f.V.T)
        : typeRef(f.V.T);
      return `map<${scalarNames.get(f.K)}, ${value}>`;
    }
  }
  throw new Error(`field kind ${f.kind}`);
}

function fieldLine(f, indent) {
  const label = f.repeated ? "repeated " : f.opt ? "optional " : "";
  // Strings and bytes are never packed; saying so is an error to protoc's stricter versions.
  const packable = f.kind === "enum" || (f.kind === "scalar" && f.T !== 9 && f.T !== 12);
  const packed = f.repeated && packable && f.packed === false ? " [packed = false]" : "";
  return `${indent}${label}${fieldType(f)} ${f.name} = ${f.no}${packed};`;
}

function writeEnum(e, indent, out) {
  out.push(`${indent}enum ${e.typeName.split(".").pop()} {`);
  for (const v of e.values) out.push(`${indent}  ${v.name} = ${v.no};`);
  out.push(`${indent}}`);
}

function children(parent) {
  const direct = (name) => name.slice(0, name.lastIndexOf(".")) === parent;
  return {
    messages: [...messages.keys()].filter(direct).sort(),
    enums: [...enums.keys()].filter(direct).sort(),
  };
}

function writeMessage(name, indent, out) {
  const type = messages.get(name);
  out.push(`${indent}message ${name.split(".").pop()} {`);
  const inner = indent + "  ";
  const kids = children(name);
  for (const e of kids.enums) writeEnum(enums.get(e), inner, out);
  for (const m of kids.messages) writeMessage(m, inner, out);
  const written = new Set();
  for (const f of type.fields.list()) {
    if (f.oneof) {
      if (written.has(f.oneof.name)) continue;
      written.add(f.oneof.name);
      out.push(`${inner}oneof ${f.oneof.name} {`);
      for (const g of f.oneof.fields) out.push(fieldLine(g, inner + "  "));
      out.push(`${inner}}`);
    } else {
      out.push(fieldLine(f, inner));
    }
  }
  out.push(`${indent}}`);
}

const out = [
  "// Generated at build time from the @livekit/protocol package; do not edit.",
  'syntax = "proto3";',
  `package ${PACKAGE};`,
  "option optimize_for = LITE_RUNTIME;",
];
for (const i of [...imports].sort()) out.push(`import "${i}";`);
const top = children(PACKAGE);
for (const e of top.enums) writeEnum(enums.get(e), "", out);
for (const m of top.messages) writeMessage(m, "", out);
writeFileSync(output, out.join("\n") + "\n");
