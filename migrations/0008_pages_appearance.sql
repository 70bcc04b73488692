alter table pages add column if not exists icon text;
alter table pages add column if not exists icon_color text;
