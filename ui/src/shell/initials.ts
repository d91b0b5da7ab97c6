// The account badge's letters, counted in characters, not UTF-16 units, so a
// letter outside the basic plane is never cut in half.
const chars = (text: string) => Array.from(text);

export function initials(user: { name?: string | null; email?: string | null } | null | undefined): string {
  if (user?.name) {
    const firsts = user.name.split(' ').map((word) => chars(word)[0] ?? '');
    return chars(firsts.join('').toUpperCase()).slice(0, 2).join('');
  }
  if (user?.email) return chars(chars(user.email).slice(0, 2).join('').toUpperCase()).slice(0, 2).join('');
  return '??';
}
