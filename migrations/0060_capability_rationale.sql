-- The agent's reason for a suggested grant.
alter table capability_attachment add column if not exists rationale text;
