// Who may change which role, the order the role editor lists them in, and
// the positions a move sends.
import { compareIds, hasPermission, parsePermissions, topPositionOf } from "../../lib/rules";
import type { GuildSnapshot, Member, Role, Snowflake } from "../../lib/types";

export interface RoleRights {
  owner: boolean;
  top: number;
  held: bigint;
}

/** `own` is the user's member record as it stands now: member events change
 *  the roster, not the snapshot's member array. */
export function roleRights(snapshot: GuildSnapshot, meId: Snowflake | null, own: Member | null): RoleRights {
  const owner = meId !== null && snapshot.guild.ownerId === meId;
  return { owner, top: meId === null ? 0 : topPositionOf(snapshot, own), held: parsePermissions(snapshot.permissions) };
}

export const canCreateRoles = (r: RoleRights) => r.owner || r.top >= 1;
export const canEditRole = (r: RoleRights, role: Pick<Role, "position">) => r.owner || role.position < r.top;
export const canGrant = (r: RoleRights, bit: bigint) => r.owner || hasPermission(r.held, bit);

/** Every role but @everyone, highest first, equal positions by id; then @everyone. */
export function listedRoles(snapshot: GuildSnapshot): { roles: Role[]; everyone: Role | null } {
  const id = snapshot.guild.id;
  const roles = snapshot.roles
    .filter((r) => r.id !== id)
    .sort((a, b) => b.position - a.position || compareIds(a.id, b.id));
  return { roles, everyone: snapshot.roles.find((r) => r.id === id) ?? null };
}

/** Swaps a role with its neighbour and numbers the editable roles from their
 *  count down to 1 by their new places; locked roles keep their positions.
 *  Null when the move is not possible. */
export function movedPositions(
  roles: readonly Role[],
  roleId: Snowflake,
  direction: -1 | 1,
  editable: (role: Role) => boolean,
): Array<{ roleId: Snowflake; position: number }> | null {
  const at = roles.findIndex((r) => r.id === roleId);
  const other = at + direction;
  const role = roles[at];
  const neighbour = roles[other];
  if (!role || !neighbour || !editable(role) || !editable(neighbour)) return null;
  const order = [...roles];
  order[at] = neighbour;
  order[other] = role;
  const open = order.filter(editable);
  return open.map((r, i) => ({ roleId: r.id, position: open.length - i }));
}
