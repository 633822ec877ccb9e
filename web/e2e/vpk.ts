// A VPK archive (version 2, one file, every entry embedded) written by the
// browser tests around real game files, as the game's pak01_dir.vpk holds them.
import { crc32 } from "node:zlib";

function u16(v: number) {
  const b = Buffer.alloc(2);
  b.writeUInt16LE(v);
  return b;
}
function u32(v: number) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v >>> 0);
  return b;
}

export function writeVpk(files: [string, Buffer][]): Buffer {
  const tree: Buffer[] = [];
  const data: Buffer[] = [];
  let offset = 0;
  for (const [path, content] of files) {
    const slash = path.lastIndexOf("/");
    const dir = slash < 0 ? " " : path.slice(0, slash);
    const file = path.slice(slash + 1);
    const dot = file.lastIndexOf(".");
    const ext = dot < 0 ? " " : file.slice(dot + 1);
    const name = dot < 0 ? file : file.slice(0, dot);
    tree.push(Buffer.from(`${ext}\0${dir}\0${name}\0`));
    tree.push(u32(crc32(content)), u16(0), u16(0x7fff), u32(offset), u32(content.length), u16(0xffff), Buffer.from([0, 0]));
    data.push(content);
    offset += content.length;
  }
  tree.push(Buffer.from([0]));
  const t = Buffer.concat(tree);
  const header = Buffer.concat([u32(0x55aa1234), u32(2), u32(t.length), u32(offset), u32(0), u32(0), u32(0)]);
  return Buffer.concat([header, t, ...data]);
}
