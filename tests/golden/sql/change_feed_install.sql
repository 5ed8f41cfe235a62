SELECT pg_advisory_xact_lock(7737595880861418820);
CREATE SCHEMA IF NOT EXISTS "kavu_feed";
CREATE TABLE IF NOT EXISTS "kavu_feed"."change_queue" (
    id bigserial PRIMARY KEY,
    layer text NOT NULL,
    operation text NOT NULL,
    row_count bigint NOT NULL,
    extents double precision[],
    queued_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
COMMENT ON TABLE "kavu_feed"."change_queue" IS 'kavu change feed: one row per edit statement of a tile layer; extents NULL: the whole layer';
CREATE OR REPLACE FUNCTION "kavu_feed"."grouped_extents"(boxes geometry[]) RETURNS double precision[]
LANGUAGE sql IMMUTABLE AS $feed$
    WITH box AS (
        SELECT b, (ST_XMin(b) + ST_XMax(b)) / 2 AS cx, (ST_YMin(b) + ST_YMax(b)) / 2 AS cy
        FROM unnest(boxes) AS b WHERE b IS NOT NULL AND NOT ST_IsEmpty(b)
    ), whole AS (
        SELECT ST_XMin(e) AS x0, ST_YMin(e) AS y0,
               greatest(ST_XMax(e) - ST_XMin(e), ST_YMax(e) - ST_YMin(e), 1e-9) AS span
        FROM (SELECT ST_Extent(b) AS e FROM box) AS joint
    ), cell AS (
        SELECT ST_Extent(box.b) AS e
        FROM box, whole
        GROUP BY least(floor((box.cx - whole.x0) / whole.span * 8), 7),
                 least(floor((box.cy - whole.y0) / whole.span * 8), 7)
    )
    SELECT coalesce(array_agg(ARRAY[ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e)]), '{}') FROM cell
$feed$;
CREATE OR REPLACE FUNCTION "kavu_feed"."record_plots"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $feed$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents) VALUES ('plots', TG_OP, 0, NULL);
    ELSIF TG_OP = 'INSERT' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'plots', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("GEOMETRY") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSIF TG_OP = 'UPDATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'plots', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("GEOMETRY") FROM old_rows UNION ALL SELECT ST_Envelope("GEOMETRY") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSE
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'plots', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("GEOMETRY") FROM old_rows))
        FROM (SELECT count(*) AS n FROM old_rows) AS changed WHERE changed.n > 0;
    END IF;
    IF FOUND THEN
        PERFORM pg_notify('kavu_feed', 'plots');
    END IF;
    RETURN NULL;
END
$feed$;
DROP TRIGGER IF EXISTS "kavu_feed_plots_insert" ON "GIS"."PLOT";
CREATE TRIGGER "kavu_feed_plots_insert" AFTER INSERT ON "GIS"."PLOT" REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_plots"();
DROP TRIGGER IF EXISTS "kavu_feed_plots_update" ON "GIS"."PLOT";
CREATE TRIGGER "kavu_feed_plots_update" AFTER UPDATE ON "GIS"."PLOT" REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_plots"();
DROP TRIGGER IF EXISTS "kavu_feed_plots_delete" ON "GIS"."PLOT";
CREATE TRIGGER "kavu_feed_plots_delete" AFTER DELETE ON "GIS"."PLOT" REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_plots"();
DROP TRIGGER IF EXISTS "kavu_feed_plots_truncate" ON "GIS"."PLOT";
CREATE TRIGGER "kavu_feed_plots_truncate" AFTER TRUNCATE ON "GIS"."PLOT" FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_plots"();
CREATE OR REPLACE FUNCTION "kavu_feed"."record_beacons"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $feed$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents) VALUES ('beacons', TG_OP, 0, NULL);
    ELSIF TG_OP = 'INSERT' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'beacons', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("GEOMETRY") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSIF TG_OP = 'UPDATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'beacons', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("GEOMETRY") FROM old_rows UNION ALL SELECT ST_Envelope("GEOMETRY") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSE
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'beacons', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("GEOMETRY") FROM old_rows))
        FROM (SELECT count(*) AS n FROM old_rows) AS changed WHERE changed.n > 0;
    END IF;
    IF FOUND THEN
        PERFORM pg_notify('kavu_feed', 'beacons');
    END IF;
    RETURN NULL;
END
$feed$;
DROP TRIGGER IF EXISTS "kavu_feed_beacons_insert" ON "GIS"."BEACON";
CREATE TRIGGER "kavu_feed_beacons_insert" AFTER INSERT ON "GIS"."BEACON" REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_beacons"();
DROP TRIGGER IF EXISTS "kavu_feed_beacons_update" ON "GIS"."BEACON";
CREATE TRIGGER "kavu_feed_beacons_update" AFTER UPDATE ON "GIS"."BEACON" REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_beacons"();
DROP TRIGGER IF EXISTS "kavu_feed_beacons_delete" ON "GIS"."BEACON";
CREATE TRIGGER "kavu_feed_beacons_delete" AFTER DELETE ON "GIS"."BEACON" REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_beacons"();
DROP TRIGGER IF EXISTS "kavu_feed_beacons_truncate" ON "GIS"."BEACON";
CREATE TRIGGER "kavu_feed_beacons_truncate" AFTER TRUNCATE ON "GIS"."BEACON" FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_beacons"();
CREATE OR REPLACE FUNCTION "kavu_feed"."record_cadzones"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $feed$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents) VALUES ('cadzones', TG_OP, 0, NULL);
    ELSIF TG_OP = 'INSERT' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'cadzones', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("geometry") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSIF TG_OP = 'UPDATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'cadzones', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("geometry") FROM old_rows UNION ALL SELECT ST_Envelope("geometry") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSE
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'cadzones', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("geometry") FROM old_rows))
        FROM (SELECT count(*) AS n FROM old_rows) AS changed WHERE changed.n > 0;
    END IF;
    IF FOUND THEN
        PERFORM pg_notify('kavu_feed', 'cadzones');
    END IF;
    RETURN NULL;
END
$feed$;
DROP TRIGGER IF EXISTS "kavu_feed_cadzones_insert" ON "GIS"."CadZones";
CREATE TRIGGER "kavu_feed_cadzones_insert" AFTER INSERT ON "GIS"."CadZones" REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_cadzones"();
DROP TRIGGER IF EXISTS "kavu_feed_cadzones_update" ON "GIS"."CadZones";
CREATE TRIGGER "kavu_feed_cadzones_update" AFTER UPDATE ON "GIS"."CadZones" REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_cadzones"();
DROP TRIGGER IF EXISTS "kavu_feed_cadzones_delete" ON "GIS"."CadZones";
CREATE TRIGGER "kavu_feed_cadzones_delete" AFTER DELETE ON "GIS"."CadZones" REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_cadzones"();
DROP TRIGGER IF EXISTS "kavu_feed_cadzones_truncate" ON "GIS"."CadZones";
CREATE TRIGGER "kavu_feed_cadzones_truncate" AFTER TRUNCATE ON "GIS"."CadZones" FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_cadzones"();
CREATE OR REPLACE FUNCTION "kavu_feed"."record_districts"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $feed$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents) VALUES ('districts', TG_OP, 0, NULL);
    ELSIF TG_OP = 'INSERT' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'districts', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("geometry") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSIF TG_OP = 'UPDATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'districts', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("geometry") FROM old_rows UNION ALL SELECT ST_Envelope("geometry") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSE
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'districts', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("geometry") FROM old_rows))
        FROM (SELECT count(*) AS n FROM old_rows) AS changed WHERE changed.n > 0;
    END IF;
    IF FOUND THEN
        PERFORM pg_notify('kavu_feed', 'districts');
    END IF;
    RETURN NULL;
END
$feed$;
DROP TRIGGER IF EXISTS "kavu_feed_districts_insert" ON "GIS"."Districts";
CREATE TRIGGER "kavu_feed_districts_insert" AFTER INSERT ON "GIS"."Districts" REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_districts"();
DROP TRIGGER IF EXISTS "kavu_feed_districts_update" ON "GIS"."Districts";
CREATE TRIGGER "kavu_feed_districts_update" AFTER UPDATE ON "GIS"."Districts" REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_districts"();
DROP TRIGGER IF EXISTS "kavu_feed_districts_delete" ON "GIS"."Districts";
CREATE TRIGGER "kavu_feed_districts_delete" AFTER DELETE ON "GIS"."Districts" REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_districts"();
DROP TRIGGER IF EXISTS "kavu_feed_districts_truncate" ON "GIS"."Districts";
CREATE TRIGGER "kavu_feed_districts_truncate" AFTER TRUNCATE ON "GIS"."Districts" FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_districts"();
CREATE OR REPLACE FUNCTION "kavu_feed"."record_lgas"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $feed$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents) VALUES ('lgas', TG_OP, 0, NULL);
    ELSIF TG_OP = 'INSERT' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'lgas', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("geometry") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSIF TG_OP = 'UPDATE' THEN
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'lgas', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("geometry") FROM old_rows UNION ALL SELECT ST_Envelope("geometry") FROM new_rows))
        FROM (SELECT count(*) AS n FROM new_rows) AS changed WHERE changed.n > 0;
    ELSE
        INSERT INTO "kavu_feed"."change_queue" (layer, operation, row_count, extents)
        SELECT 'lgas', TG_OP, changed.n, "kavu_feed"."grouped_extents"(ARRAY(SELECT ST_Envelope("geometry") FROM old_rows))
        FROM (SELECT count(*) AS n FROM old_rows) AS changed WHERE changed.n > 0;
    END IF;
    IF FOUND THEN
        PERFORM pg_notify('kavu_feed', 'lgas');
    END IF;
    RETURN NULL;
END
$feed$;
DROP TRIGGER IF EXISTS "kavu_feed_lgas_insert" ON "GIS"."LGAs";
CREATE TRIGGER "kavu_feed_lgas_insert" AFTER INSERT ON "GIS"."LGAs" REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_lgas"();
DROP TRIGGER IF EXISTS "kavu_feed_lgas_update" ON "GIS"."LGAs";
CREATE TRIGGER "kavu_feed_lgas_update" AFTER UPDATE ON "GIS"."LGAs" REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_lgas"();
DROP TRIGGER IF EXISTS "kavu_feed_lgas_delete" ON "GIS"."LGAs";
CREATE TRIGGER "kavu_feed_lgas_delete" AFTER DELETE ON "GIS"."LGAs" REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_lgas"();
DROP TRIGGER IF EXISTS "kavu_feed_lgas_truncate" ON "GIS"."LGAs";
CREATE TRIGGER "kavu_feed_lgas_truncate" AFTER TRUNCATE ON "GIS"."LGAs" FOR EACH STATEMENT EXECUTE FUNCTION "kavu_feed"."record_lgas"();
