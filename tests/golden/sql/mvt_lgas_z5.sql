
    SELECT ST_AsMVT(mvt_data, 'lgas', 4096, 'mvt_geom') AS mvt
    FROM (
        SELECT "id", "name",
            "id" AS feature_id,
            ST_AsMVTGeom(
                ST_SimplifyPreserveTopology("geometry", 500),
                ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857),
                4096,
                256,
                true
            ) AS mvt_geom
        FROM "GIS"."LGAs"
        WHERE "geometry" && ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857)
        ORDER BY ST_Area("geometry") DESC, ((("id"::bigint & 4294967295) * 1640531527) & 4294967295), "id"
        LIMIT 3000
    ) AS mvt_data
    WHERE mvt_data.mvt_geom IS NOT NULL;
    